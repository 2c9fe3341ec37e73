// Runs before the libraries: every uncaught error, rejected promise and console.error of
// the page is kept in window.tavikErrors and shown in the panel, so that a failure to draw
// is visible to the reader (and to the package's browser test).
(function () {
  "use strict";
  var kept = window.tavikErrors = [];
  function show() {
    var box = document.getElementById("errors");
    if (box) box.textContent = kept.join("\n");
    if (document.body && kept.length) document.body.setAttribute("data-errors", String(kept.length));
  }
  window.tavikReport = function (message) { kept.push(String(message)); show(); };
  window.addEventListener("error", function (event) { window.tavikReport(event.message || event); });
  window.addEventListener("unhandledrejection", function (event) { window.tavikReport(event.reason); });
  var original = console.error;
  console.error = function () {
    window.tavikReport(Array.prototype.join.call(arguments, " "));
    return original.apply(console, arguments);
  };
  document.addEventListener("DOMContentLoaded", show);
})();
