"""Markdown text as posts are written: headings, paragraphs with emphasis, links and inline code,
lists, a fenced code block and a table. Deterministic for a seed, so that runs compare."""
import random

WORDS = ("static site pages build layout template include variable markdown front matter "
         "render output folder record change serve reload fast exact kit engine list table "
         "heading link code block text value page post blog draft tag date title author").split()


def sentence(rng):
    words = [rng.choice(WORDS) for _ in range(rng.randint(6, 16))]
    i = rng.randrange(len(words))
    style = rng.randrange(6)
    if style == 0:
        words[i] = f"*{words[i]}*"
    elif style == 1:
        words[i] = f"**{words[i]}**"
    elif style == 2:
        words[i] = f"`{words[i]}()`"
    elif style == 3:
        words[i] = f"[{words[i]}](https://example.com/{words[i]}/{rng.randrange(1000)})"
    elif style == 4:
        words[i] = f"~~{words[i]}~~"
    return " ".join(words).capitalize() + "."


def paragraph(rng):
    return " ".join(sentence(rng) for _ in range(rng.randint(2, 5))) + "\n"


def section(rng, level=2):
    parts = ["#" * level + " " + " ".join(rng.choice(WORDS) for _ in range(3)).title() + "\n",
             paragraph(rng)]
    kind = rng.randrange(4)
    if kind == 0:
        parts.append("".join(f"- {sentence(rng)}\n" for _ in range(rng.randint(3, 6))))
    elif kind == 1:
        parts.append("".join(f"{n}. {sentence(rng)}\n" for n in range(1, rng.randint(3, 6))))
    elif kind == 2:
        parts.append("```c\nint f(int x) {\n  return x < 10 ? x * 2 : x & 7;\n}\n```\n")
    else:
        rows = "".join(f"| {rng.choice(WORDS)} | {rng.randrange(100)} | `{rng.choice(WORDS)}` |\n"
                       for _ in range(rng.randint(2, 5)))
        parts.append("| name | count | code |\n|:-----|------:|------|\n" + rows)
    parts.append(paragraph(rng))
    return "\n".join(parts)


def document(rng, size):
    """Sections until the text holds at least size bytes."""
    out, length = [], 0
    while length < size:
        s = section(rng, rng.choice((2, 2, 3)))
        out.append(s)
        length += len(s) + 1
    return "\n".join(out)
