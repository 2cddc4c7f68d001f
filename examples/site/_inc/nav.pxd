<nav>
  <a href="index.html" aria-current="<@?g nav_index@>">Home</a>
  <a href="menu.html" aria-current="<@?g nav_menu@>">Menu</a>
  <a href="journal.html" aria-current="<@?g nav_journal@>">Journal</a>
  <a href="visit.html" aria-current="<@?g nav_visit@>">Visit</a>
</nav>
