// One set of line drawings on a 20-unit square.
import type { ReactElement } from "react";

export type IconName =
  | "lanes" | "calendar" | "doc" | "plug" | "chip" | "sliders" | "capture" | "pause" | "play" | "download"
  | "copy" | "target" | "chevl" | "chevr" | "chevd" | "arrow" | "search" | "lock" | "check" | "alert" | "x"
  | "window" | "git" | "terminal" | "code" | "globe" | "video" | "pen" | "bubble";

const PATHS: Record<IconName, ReactElement> = {
  lanes: <><path d="M3 5h9M3 10h14M3 15h6" /></>,
  calendar: <><rect x="3" y="4.5" width="14" height="12" rx="2" /><path d="M3 8.5h14M7 2.5v4M13 2.5v4" /></>,
  doc: <><path d="M5 2.5h7l3 3v12H5z" /><path d="M8 9h5M8 12h5M8 15h3" /></>,
  plug: <><path d="M7 2.5v4M13 2.5v4M5 6.5h10v3a5 5 0 0 1-10 0zM10 14.5v3" /></>,
  chip: <><rect x="5" y="5" width="10" height="10" rx="1.5" /><path d="M8 2.5v2.5M12 2.5v2.5M8 15v2.5M12 15v2.5M2.5 8H5M2.5 12H5M15 8h2.5M15 12h2.5" /></>,
  sliders: <><path d="M4 5h12M4 10h12M4 15h12" /><circle cx="7" cy="5" r="1.6" /><circle cx="13" cy="10" r="1.6" /><circle cx="9" cy="15" r="1.6" /></>,
  capture: <><path d="M3 7V4.5A1.5 1.5 0 0 1 4.5 3H7M13 3h2.5A1.5 1.5 0 0 1 17 4.5V7M17 13v2.5a1.5 1.5 0 0 1-1.5 1.5H13M7 17H4.5A1.5 1.5 0 0 1 3 15.5V13" /><circle cx="10" cy="10" r="2.5" /></>,
  pause: <><path d="M7.5 4.5v11M12.5 4.5v11" /></>,
  play: <><path d="M6.5 4.5l9 5.5-9 5.5z" /></>,
  download: <><path d="M10 3v10M6 9.5l4 4 4-4M4 16.5h12" /></>,
  copy: <><rect x="7" y="7" width="10" height="10" rx="1.5" /><path d="M13 7V4.5A1.5 1.5 0 0 0 11.5 3h-7A1.5 1.5 0 0 0 3 4.5v7A1.5 1.5 0 0 0 4.5 13H7" /></>,
  target: <><circle cx="10" cy="10" r="7" /><circle cx="10" cy="10" r="3" /></>,
  chevl: <><path d="M12.5 4.5L7 10l5.5 5.5" /></>,
  chevr: <><path d="M7.5 4.5L13 10l-5.5 5.5" /></>,
  chevd: <><path d="M4.5 7.5L10 13l5.5-5.5" /></>,
  arrow: <><path d="M3.5 10h13M11.5 5l5 5-5 5" /></>,
  search: <><circle cx="8.5" cy="8.5" r="5" /><path d="M12.5 12.5l4.5 4.5" /></>,
  lock: <><rect x="4" y="8.5" width="12" height="9" rx="2" /><path d="M7 8.5V6a3 3 0 0 1 6 0v2.5" /></>,
  check: <><path d="M4 10.5l4 4 8-9" /></>,
  alert: <><path d="M10 3L2.5 16.5h15z" /><path d="M10 8v4M10 14.5v.01" /></>,
  x: <><path d="M5 5l10 10M15 5L5 15" /></>,
  window: <><rect x="2.5" y="4" width="15" height="12" rx="2" /><path d="M2.5 7.5h15" /></>,
  git: <><circle cx="6" cy="5" r="2" /><circle cx="6" cy="15" r="2" /><circle cx="14" cy="8" r="2" /><path d="M6 7v6M14 10c0 3-4 3-6.5 4" /></>,
  terminal: <><rect x="2.5" y="3.5" width="15" height="13" rx="2" /><path d="M6 8l3 2.5L6 13M10.5 13H14" /></>,
  code: <><path d="M7 5.5L2.5 10 7 14.5M13 5.5l4.5 4.5-4.5 4.5M11.5 3.5l-3 13" /></>,
  globe: <><circle cx="10" cy="10" r="7.5" /><path d="M2.5 10h15M10 2.5c2.5 2.5 2.5 12.5 0 15M10 2.5c-2.5 2.5-2.5 12.5 0 15" /></>,
  video: <><rect x="2.5" y="5" width="10.5" height="10" rx="2" /><path d="M13 8.5l4.5-2.5v8L13 11.5" /></>,
  pen: <><path d="M13.5 3.5l3 3-9.5 9.5H4v-3z" /><path d="M11.5 5.5l3 3" /></>,
  bubble: <><path d="M3 4.5h14v9H9l-4 3v-3H3z" /></>,
};

const DIRECTIONAL = new Set<IconName>(["chevl", "chevr", "arrow"]);

export function Icon({ name, size = 16, label, className }: { name: IconName; size?: number; label?: string; className?: string }) {
  const stroke = size === 14 ? (name === "alert" ? 2 : 2.25) : 1.75;
  const cls = ["icon", DIRECTIONAL.has(name) ? "icon-dir" : "", className ?? ""].filter(Boolean).join(" ");
  return (
    <svg
      className={cls}
      width={size}
      height={size}
      viewBox="0 0 20 20"
      fill="none"
      stroke="currentColor"
      strokeWidth={stroke}
      strokeLinecap="round"
      strokeLinejoin="round"
      {...(label ? { role: "img", "aria-label": label } : { "aria-hidden": true })}
    >
      {label ? <title>{label}</title> : null}
      {PATHS[name]}
    </svg>
  );
}
