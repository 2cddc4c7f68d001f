<@ ?s pxd_include_path examples/site/_inc/ _inc/@
   ?s page menu@
   ?s title Menu@
   ?i header @><main>
<h1><@?g title@></h1>
<ul>
  <li>Country sourdough &mdash; 6.50</li>
  <li>Dark rye with caraway &mdash; 5.80</li>
  <li>Cardamom knots &mdash; 3.20</li>
</ul>
</main>
<@?i footer@>
