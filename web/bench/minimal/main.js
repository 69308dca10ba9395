// The least a React page can do to draw a day: load React, fetch one answer, render a few bars.
// No fonts, no styles, no translations: what any React first screen costs at the least.
import { createElement as h, useEffect, useState } from "react";
import { createRoot } from "react-dom/client";

function Day() {
  const [day, setDay] = useState(null);
  useEffect(() => {
    fetch("/day.json").then((r) => r.json()).then(setDay);
  }, []);
  if (!day) return null;
  return h("div", null, day.runs.map((r, i) => h("div", { key: i, className: "lanes-bar", style: { width: `${r.width}px` } }, r.app)));
}

createRoot(document.getElementById("root")).render(h(Day));
