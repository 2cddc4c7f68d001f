<footer>
<p>&copy; <@?g year@> <@?g site@>. Built with pxd <@?u -6 5 ?b @>.</p>
</footer>
<script src="site.js"></script>
</body>
</html>
