# The home page. Lines that begin with '#' never reach the page, and one tag may hold several
# commands over several lines: only what the commands write reaches the page.
# The include path is searched from its last entry to its first: "_inc/" finds the includes when
# the site is built from its own folder, "examples/site/_inc/" when it is built from the root of
# the kit's repository. "page" names the link that the navigation marks as the current page.
<@ ?s pxd_include_path examples/site/_inc/ _inc/@
   ?s page index@
   ?s title Home@
   ?i header @><main>
<h1>Welcome to <@?g site@></h1>
<p>Sourdough, rye and pastries, baked every morning since 1987.</p>
<p>See what is in the oven on the <a href="menu.html">menu</a>, or read the
<a href="journal.html">journal</a>.</p>
</main>
<@?i footer@>
