<nav>
  <a href="index.html">Home</a>
  <a href="menu.html">Menu</a>
  <a href="journal.html">Journal</a>
  <a href="visit.html">Visit</a>
</nav>
