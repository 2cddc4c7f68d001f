<footer>
<p>&copy; <@?g year@> <@?g site@>. Built with pxd <@?u -6 5 ?b @>.</p>
</footer>
</body>
</html>
