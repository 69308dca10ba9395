// One shared floating tooltip; elements attach to it with tooltipProps().
import { useEffect, useLayoutEffect, useRef, useState, type FocusEvent, type PointerEvent } from "react";
import type { Family } from "../lib/families";

export interface TooltipContent {
  value: string;
  time?: string;
  swatch?: { family: Family; label: string };
  detail?: string;
}

interface Shown {
  content: TooltipContent;
  rect: DOMRect;
}

let current: Shown | null = null;
const listeners = new Set<(s: Shown | null) => void>();
function set(s: Shown | null) {
  current = s;
  for (const l of listeners) l(s);
}
export function hideTooltip() {
  if (current) set(null);
}

/** Handlers that show the tooltip on pointer enter and focus and hide it on leave and blur. */
export function tooltipProps(content: TooltipContent | undefined) {
  if (!content) return {};
  const show = (e: PointerEvent<Element> | FocusEvent<Element>) =>
    set({ content, rect: (e.currentTarget as Element).getBoundingClientRect() });
  return { onPointerEnter: show, onFocus: show, onPointerLeave: hideTooltip, onBlur: hideTooltip };
}

export function TooltipLayer() {
  const [shown, setShown] = useState<Shown | null>(current);
  const ref = useRef<HTMLDivElement>(null);
  const [pos, setPos] = useState<{ left: number; top: number } | null>(null);

  useEffect(() => {
    listeners.add(setShown);
    const onScroll = () => hideTooltip();
    window.addEventListener("scroll", onScroll, true);
    window.addEventListener("hashchange", onScroll);
    return () => {
      listeners.delete(setShown);
      window.removeEventListener("scroll", onScroll, true);
      window.removeEventListener("hashchange", onScroll);
    };
  }, []);

  useLayoutEffect(() => {
    if (!shown || !ref.current) {
      setPos(null);
      return;
    }
    const tip = ref.current.getBoundingClientRect();
    const half = tip.width / 2 + 4;
    const centre = shown.rect.left + shown.rect.width / 2;
    const left = Math.min(Math.max(centre, half), window.innerWidth - half);
    const above = shown.rect.top >= tip.height + 16;
    const top = above ? shown.rect.top - tip.height - 8 : shown.rect.bottom + 8;
    setPos({ left, top });
  }, [shown]);

  if (!shown) return null;
  const c = shown.content;
  return (
    <div
      ref={ref}
      className="tooltip"
      role="tooltip"
      style={pos ? { left: pos.left, top: pos.top } : { left: -9999, top: -9999 }}
    >
      <div className="tooltip-value">{c.value}</div>
      {c.time ? <div className="tooltip-time mono">{c.time}</div> : null}
      {c.swatch ? (
        <div className="tooltip-swatch">
          <span className={`swatch fam-${c.swatch.family}`} />
          {c.swatch.label}
        </div>
      ) : null}
      {c.detail ? <div className="tooltip-detail">{c.detail}</div> : null}
    </div>
  );
}
