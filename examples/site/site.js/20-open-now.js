// Fills in every element marked data-open-now, and shows it. Bundled after 10-hours.js, whose
// isOpen it calls: jsconcat bundles the files in the byte order of their names.
document.querySelectorAll("[data-open-now]").forEach(function (element) {
  element.textContent = isOpen(new Date()) ? "Open now." : "Closed now.";
  element.hidden = false;
});
