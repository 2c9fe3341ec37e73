// The page of write_html(): builds a graphology graph from the embedded data (positions
// computed in R), draws it with sigma, and wires search, hover, click, the q-value slider
// and the group legend. Text from the data reaches the page only through textContent and
// canvas labels, never as markup.
(function () {
  "use strict";
  var started = performance.now();
  function el(tag, text, className) {
    var node = document.createElement(tag);
    if (text !== undefined && text !== null) node.textContent = String(text);
    if (className) node.className = className;
    return node;
  }
  function fmt(value, digits) {
    if (value === null || value === undefined) return "NA";
    return Number(value).toPrecision(digits || 3).replace(/\.?0+(e|$)/, "$1");
  }

  var data = JSON.parse(document.getElementById("tavik-data").textContent);
  var n = data.names.length;
  var m = data.from.length;

  // Each node's edges, as ranges of one array (compressed rows).
  var count = new Int32Array(n + 1);
  for (var e = 0; e < m; e++) { count[data.from[e] + 1]++; count[data.to[e] + 1]++; }
  for (var i = 0; i < n; i++) count[i + 1] += count[i];
  var fill = count.slice(0, n);
  var incident = new Int32Array(2 * m);
  for (e = 0; e < m; e++) { incident[fill[data.from[e]]++] = e; incident[fill[data.to[e]]++] = e; }
  function edgesOf(node) {
    var list = Array.prototype.slice.call(incident, count[node], count[node + 1]);
    list.sort(function (a, b) { return Math.abs(data.psi[b]) - Math.abs(data.psi[a]); });
    return list;
  }
  function other(edge, node) { return data.from[edge] === node ? data.to[edge] : data.from[edge]; }

  var byName = new Map();
  for (i = 0; i < n; i++) if (!byName.has(data.names[i])) byName.set(data.names[i], i);

  var maxDegree = 1;
  for (i = 0; i < n; i++) if (data.degree[i] > maxDegree) maxDegree = data.degree[i];
  var base = n > 10000 ? 0.7 : n > 5000 ? 1 : n > 1000 ? 1.8 : n > 200 ? 3 : 4.5;
  var plain = "#4C8CBF";
  var colours = data.groupColours;

  var Graph = graphology.UndirectedGraph || graphology.Graph || graphology;
  var graph = new Graph();
  for (i = 0; i < n; i++) {
    graph.addNode(String(i), {
      x: data.x[i], y: data.y[i], label: data.names[i],
      size: base * (1 + 1.6 * Math.sqrt(data.degree[i] / maxDegree)),
      color: data.group === null ? plain : (colours[data.group[i]] || "#999999")
    });
  }
  var fade = n > 5000 ? 0.55 : n > 1000 ? 0.75 : 1;
  for (e = 0; e < m; e++) {
    var s = data.strength[e];
    var grey = Math.round(150 - 120 * s);
    graph.addEdgeWithKey(String(e), String(data.from[e]), String(data.to[e]), {
      size: (n > 1000 ? 0.5 : 0.8) + 2 * s,
      color: "rgba(" + grey + "," + grey + "," + grey + "," + ((0.25 + 0.65 * s) * fade).toFixed(3) + ")"
    });
  }

  var hovered = null;
  var selected = null;
  var qLimit = Infinity;
  function focusNode() { return hovered !== null ? hovered : selected; }
  function isNeighbour(a, b) {
    for (var k = count[a]; k < count[a + 1]; k++) if (other(incident[k], a) === b) return true;
    return false;
  }

  var SigmaClass = (window.Sigma && window.Sigma.Sigma) || (window.Sigma && window.Sigma.default) || window.Sigma;
  var renderer = new SigmaClass(graph, document.getElementById("graph"), {
    zIndex: true,
    hideEdgesOnMove: m > 20000,
    labelRenderedSizeThreshold: n <= 200 ? 0 : n > 2000 ? 9 : 6,
    labelDensity: 0.5,
    labelFont: "system-ui, sans-serif",
    nodeReducer: function (key, attrs) {
      var focus = focusNode();
      if (focus === null) return attrs;
      var id = Number(key);
      var out = Object.assign({}, attrs);
      if (id === focus) { out.highlighted = true; out.zIndex = 2; out.forceLabel = true; }
      else if (isNeighbour(focus, id)) { out.zIndex = 1; out.forceLabel = count[focus + 1] - count[focus] <= 30; }
      else { out.color = "#d5d8dc"; out.label = ""; out.zIndex = 0; }
      return out;
    },
    edgeReducer: function (key, attrs) {
      var id = Number(key);
      if (data.q[id] > qLimit) return Object.assign({}, attrs, { hidden: true });
      var focus = focusNode();
      if (focus === null) return attrs;
      if (data.from[id] === focus || data.to[id] === focus) {
        return Object.assign({}, attrs, { color: "rgba(200,60,40,0.9)", zIndex: 1 });
      }
      return Object.assign({}, attrs, { color: "rgba(200,200,200,0.25)" });
    }
  });

  function edgeTable(node, limit) {
    var table = el("table");
    var head = el("tr");
    head.appendChild(el("th", "neighbour"));
    head.appendChild(el("th", "psi", "num"));
    head.appendChild(el("th", "q-value", "num"));
    table.appendChild(head);
    var list = edgesOf(node);
    var shown = 0;
    for (var k = 0; k < list.length && shown < limit; k++) {
      var edge = list[k];
      if (data.q[edge] > qLimit) continue;
      var row = el("tr");
      var cell = el("td");
      var target = other(edge, node);
      var link = el("button", data.names[target], "node");
      link.type = "button";
      link.addEventListener("click", (function (t) { return function () { select(t, true); }; })(target));
      cell.appendChild(link);
      row.appendChild(cell);
      row.appendChild(el("td", fmt(data.psi[edge], 3), "num"));
      row.appendChild(el("td", fmt(data.q[edge], 3), "num"));
      table.appendChild(row);
      shown++;
    }
    return table;
  }
  function nodeBox(node, heading, limit) {
    var box = el("div", null, "box");
    box.appendChild(el("h2", data.names[node]));
    var degree = count[node + 1] - count[node];
    var line = "degree " + degree;
    if (data.group !== null) line += " \u00b7 group " + data.groupNames[data.group[node]];
    box.appendChild(el("div", line));
    if (degree > 0) {
      box.appendChild(el("div", heading));
      box.appendChild(edgeTable(node, limit));
    }
    return box;
  }

  function select(node, move) {
    selected = node;
    var panel = document.getElementById("selected");
    panel.textContent = "";
    if (node !== null) {
      panel.appendChild(nodeBox(node, "Neighbours, strongest first:", Infinity));
      panel.setAttribute("data-node", data.names[node]);
      if (move) {
        var at = renderer.getNodeDisplayData(String(node));
        if (at) renderer.getCamera().animate({ x: at.x, y: at.y, ratio: Math.min(renderer.getCamera().ratio, n > 2000 ? 0.12 : n > 200 ? 0.3 : 0.6) }, { duration: 400 });
      }
    } else {
      panel.removeAttribute("data-node");
    }
    renderer.refresh();
  }

  renderer.on("enterNode", function (event) {
    hovered = Number(event.node);
    var panel = document.getElementById("hover");
    panel.textContent = "";
    panel.appendChild(nodeBox(hovered, "Strongest edges:", 5));
    renderer.refresh();
  });
  renderer.on("leaveNode", function () {
    hovered = null;
    document.getElementById("hover").textContent = "";
    renderer.refresh();
  });
  renderer.on("clickNode", function (event) { select(Number(event.node), false); });
  renderer.on("clickStage", function () { select(null, false); });

  // Search: the exact name, else the one name that matches ignoring case, else the names
  // that contain the text (up to 20 offered).
  function search(text) {
    var result = document.getElementById("search-result");
    result.textContent = "";
    text = String(text).trim();
    if (!text) return null;
    var found = byName.has(text) ? byName.get(text) : null;
    var matches = [];
    if (found === null) {
      var lower = text.toLowerCase();
      for (var k = 0; k < n && matches.length < 21; k++) {
        var name = data.names[k].toLowerCase();
        if (name === lower) { found = k; break; }
        if (name.indexOf(lower) >= 0) matches.push(k);
      }
      if (found === null && matches.length === 1) found = matches[0];
    }
    if (found !== null) {
      result.appendChild(document.createTextNode("Found "));
      result.appendChild(el("strong", data.names[found]));
      result.setAttribute("data-found", data.names[found]);
      select(found, true);
      return found;
    }
    result.removeAttribute("data-found");
    if (!matches.length) {
      result.textContent = "No node named \u201c" + text + "\u201d";
      return null;
    }
    result.appendChild(document.createTextNode(matches.length > 20 ? "More than 20 names contain it; the first 20: " : "Names that contain it: "));
    matches.slice(0, 20).forEach(function (k, at) {
      if (at) result.appendChild(document.createTextNode(", "));
      var link = el("button", data.names[k], "node");
      link.type = "button";
      link.addEventListener("click", function () { select(k, true); });
      result.appendChild(link);
    });
    return null;
  }
  document.getElementById("search-form").addEventListener("submit", function (event) {
    event.preventDefault();
    search(document.getElementById("search").value);
  });
  window.tavikSearch = search;

  // The slider runs over the edges' q-values in order, so each step shows about 1 % more.
  var sortedQ = Array.prototype.slice.call(data.q).filter(function (q) { return q !== null; }).sort(function (a, b) { return a - b; });
  var slider = document.getElementById("qvalue");
  function applySlider() {
    var step = Number(slider.value);
    if (!sortedQ.length || step >= 100) qLimit = Infinity;
    else qLimit = sortedQ[Math.max(0, Math.ceil(step / 100 * sortedQ.length) - 1)];
    if (step === 0 && sortedQ.length) qLimit = -1;
    var kept = 0;
    for (var k = 0; k < m; k++) if (!(data.q[k] > qLimit)) kept++;
    document.getElementById("qvalue-shown").textContent =
      (qLimit === Infinity ? "all " + m + " edges" : kept + " of " + m + " edges, q \u2264 " + fmt(Math.max(qLimit, 0), 3));
    if (selected !== null) select(selected, false); else renderer.refresh();
  }
  slider.addEventListener("input", applySlider);

  if (data.group !== null) {
    var legend = document.getElementById("legend");
    var sizes = new Array(data.groupNames.length).fill(0);
    for (i = 0; i < n; i++) sizes[data.group[i]]++;
    data.groupNames.forEach(function (name, g) {
      var row = el("div");
      var swatch = el("span", null, "swatch");
      swatch.style.background = colours[g];
      row.appendChild(swatch);
      row.appendChild(el("span", name + " (" + sizes[g] + ")"));
      legend.appendChild(row);
    });
  }

  applySlider();
  var first = true;
  renderer.on("afterRender", function () {
    if (!first) return;
    first = false;
    var ms = Math.round(performance.now() - started);
    document.getElementById("status").textContent = n + " nodes, " + m + " edges; drawn in " + ms + " ms";
    document.body.setAttribute("data-load-ms", String(ms));
    document.body.setAttribute("data-ready", "1");
  });
  renderer.refresh();
  var hash = decodeURIComponent(location.hash || "");
  if (hash.indexOf("#search=") === 0) {
    document.getElementById("search").value = hash.slice(8);
    search(hash.slice(8));
  }
})();
