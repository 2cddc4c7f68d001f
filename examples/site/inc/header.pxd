# Shared by every page, which sets "title" before it includes this header.
<@ ?s site Harbour Lane Bakery@ ?s year 2026@><!DOCTYPE html>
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
