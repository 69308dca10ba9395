// A form's own copy of stored values. The store polls every few seconds and each answer is a new
// object; a form that copied it on each answer would wipe what the user is typing. The draft is
// taken when the form opens and again after a save; between them a field the user has not
// touched follows the stored value (another client may change it), a touched one is kept.
import { useCallback, useState } from "react";

function same(a: unknown, b: unknown): boolean {
  return Object.is(a, b) || JSON.stringify(a) === JSON.stringify(b);
}

/**
 * The draft after the stored values moved from `base` (what the draft was taken from) to
 * `stored`: each field still equal to its base takes the new stored value, an edited one stays.
 */
export function rebase<T extends object>(draft: T, base: T, stored: T): T {
  const next = { ...draft };
  for (const k of Object.keys(stored) as (keyof T)[]) {
    if (same(draft[k], base[k])) next[k] = stored[k];
  }
  return next;
}

/** The fields edited since `sent` was taken from the draft: what the user typed while a save was on its way. */
export function editedSince<T extends object>(value: T, sent: T): Partial<T> {
  const kept: Partial<T> = {};
  for (const k of Object.keys(value) as (keyof T)[]) if (!same(value[k], sent[k])) kept[k] = value[k];
  return kept;
}

export interface Draft<T> {
  /** The form's values; undefined until the stored values first arrive. */
  value: T | undefined;
  set: (update: (d: T) => T) => void;
  /**
   * Takes the stored values afresh at the next render (after a save, failed or not). Given the
   * values the save sent, a field typed since then is kept: the save did not carry it.
   */
  retake: (sent?: T) => void;
}

/** A draft of `stored`, the form's values computed from the store's configuration each render. */
export function useDraft<T extends object>(stored: T | undefined): Draft<T> {
  const [state, setState] = useState<{ base?: T; value?: T; kept?: Partial<T> }>(() => ({ base: stored, value: stored }));
  let current = state;
  if (stored !== undefined && (state.base === undefined || !same(state.base, stored))) {
    current = {
      base: stored,
      value:
        state.base === undefined || state.value === undefined ? { ...stored, ...state.kept } : rebase(state.value, state.base, stored),
    };
    // Adjusting state while rendering: React renders again at once with it, before any paint.
    setState(current);
  }
  const set = useCallback((update: (d: T) => T) => setState((s) => (s.value === undefined ? s : { ...s, value: update(s.value) })), []);
  const retake = useCallback(
    (sent?: T) => setState((s) => (sent === undefined || s.value === undefined ? {} : { kept: editedSince(s.value, sent) })),
    [],
  );
  return { value: current.value, set, retake };
}
