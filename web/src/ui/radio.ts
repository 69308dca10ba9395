// Keyboard rules of a radio group of buttons: one tab stop (the checked radio), and the arrow
// keys, Home and End move the choice, skipping disabled radios and wrapping around.
import type { KeyboardEvent } from "react";

/** The index the key moves the choice to, or undefined when the key is not one of the group's. */
export function radioKeyTarget(key: string, index: number, disabled: readonly boolean[]): number | undefined {
  const n = disabled.length;
  const enabled = (i: number) => !disabled[i];
  const walk = (from: number, step: number) => {
    for (let k = 1; k <= n; k++) {
      const i = (((from + step * k) % n) + n) % n;
      if (enabled(i)) return i;
    }
    return undefined;
  };
  switch (key) {
    case "ArrowRight":
    case "ArrowDown":
      return walk(index, 1);
    case "ArrowLeft":
    case "ArrowUp":
      return walk(index, -1);
    case "Home":
      return walk(-1, 1);
    case "End":
      return walk(n, -1);
    default:
      return undefined;
  }
}

/** The radio that holds the group's tab stop: the checked one, else the first enabled one. */
export function radioTabStop(checked: number, disabled: readonly boolean[]): number {
  if (checked >= 0 && !disabled[checked]) return checked;
  const first = disabled.findIndex((d) => !d);
  return first;
}

/** A keydown handler for the group: chooses the target radio and moves the focus to it. */
export function radioKeyHandler(checked: number, disabled: readonly boolean[], choose: (index: number) => void) {
  return (e: KeyboardEvent<HTMLElement>) => {
    const target = radioKeyTarget(e.key, Math.max(checked, 0), disabled);
    if (target === undefined) return;
    e.preventDefault();
    choose(target);
    const radios = e.currentTarget.querySelectorAll<HTMLElement>('[role="radio"]');
    radios[target]?.focus();
  };
}
