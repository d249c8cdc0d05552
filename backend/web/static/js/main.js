// Placeholder console: shows which client-side route was opened until the full
// single-page application is embedded in its place.
(function () {
  var status = document.getElementById("status");
  status.textContent = "The web console is starting. Route: " + window.location.pathname;
})();
