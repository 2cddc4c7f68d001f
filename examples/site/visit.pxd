# The paragraph marked data-open-now is filled in by the site's script (site.js/), from the opening
# hours; without scripts it stays hidden.
<@ ?s pxd_include_path examples/site/_inc/ _inc/@
   ?s page visit@
   ?s title Visit us@
   ?i header @><main>
<h1><@?g title@></h1>
<p>12 Harbour Lane. Open Tuesday to Sunday, 7:00 to 15:00.</p>
<p class="open-now" data-open-now hidden></p>
<p>Write to hello at harbourlane dot example.</p>
</main>
<@?i footer@>
