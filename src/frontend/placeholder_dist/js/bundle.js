// Placeholder of the browser application: the real viewer is built from
// viewer/ and embedded in its place. This one only shows that the page, the
// setup and the event stream work.
(function () {
  var app = document.getElementById("app");
  document.documentElement.classList.remove("loading");
  app.innerHTML = "<h1>Kavex viewer placeholder</h1>" +
    "<p>This build carries no viewer application. Browser id: <code id='uuid'></code></p>" +
    "<p>Last frame: <code id='frame'>none</code></p>";
  document.getElementById("uuid").textContent = uuid;
  fetch("setup/" + gameID + "/" + uuid).then(function (r) { return r.json(); }).then(function (s) {
    app.insertAdjacentHTML("beforeend", "<p>Connection: <code id='conn'></code></p>");
    document.getElementById("conn").textContent = s.connection_state;
  });
  var source = new EventSource("game-state/" + gameID + "/" + uuid + "/");
  ["new_player", "lost_player", "state_change", "goal", "game_over", "breakpoint", "debug_released",
   "connection_lots", "connection_reestablished"].forEach(function (name) {
    source.addEventListener(name, function (e) {
      var data = JSON.parse(e.data);
      document.getElementById("frame").textContent = name + " " + data.time_remaining;
    });
  });
})();
