# Shared by every page, which sets "title" and "page" before it includes this header.
# Every link of the navigation starts as "false" (not the current page); then the link named by
# "page" becomes "page": the nested ?g gives the rest of the variable's name. Variables outlive
# a page when sitebatch composes a whole folder, so each page starts them afresh here. A new page
# needs a line here and a link in nav.pxd.
<@ ?s site Harbour Lane Bakery@ ?s year 2026@
   ?s nav_index false@ ?s nav_menu false@ ?s nav_journal false@ ?s nav_visit false@
   ?s nav_?g page @ page@ @><!DOCTYPE html>
<html lang="en">
<head>
<meta charset="utf-8">
<meta name="viewport" content="width=device-width, initial-scale=1">
<title><@?g title@> | <@?g site@></title>
<link rel="stylesheet" href="style.css">
</head>
<body>
<header>
<p class="brand"><@?g site@></p>
<@?i nav@></header>
