# The layout of the journal's posts, journal/*.md, which pxd build composes through it: each
# post's front matter gives title, date and tags, and its body goes where pxd:body is included.
# pxd_root leads from the post's folder back to the site's top, wherever the site is served.
<@?s site Harbour Lane Bakery@><!DOCTYPE html>
<html lang="en">
<head>
<meta charset="utf-8">
<meta name="viewport" content="width=device-width, initial-scale=1">
<title><@?g title@> | <@?g site@></title>
<link rel="stylesheet" href="<@?g pxd_root@>style.css">
</head>
<body>
<header>
<p class="brand"><a href="<@?g pxd_root@>index.html"><@?g site@></a></p>
</header>
<main>
<article>
<h1><@?g title@></h1>
<p><time datetime="<@?g date@>"><@?g date@></time>, in <@?g tags@></p>
<@?i pxd:body@></article>
</main>
<footer>
<p>&copy; <@?g site@>. Built with pxd <@?g pxd_version@>.</p>
</footer>
</body>
</html>
