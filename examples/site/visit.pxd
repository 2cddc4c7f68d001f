<@ ?s pxd_include_path examples/site/inc/@
   ?s title Visit us@
   ?i header @><main>
<h1><@?g title@></h1>
<p>12 Harbour Lane. Open Tuesday to Sunday, 7:00 to 15:00.</p>
<p>Write to hello at harbourlane dot example.</p>
</main>
<@?i footer@>
