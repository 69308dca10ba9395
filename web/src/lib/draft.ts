// A form's own copy of stored values. The store polls every few seconds and each answer is a new
// object; a form that copied it on each answer would wipe what the user is typing. So a field
// keeps its text while the stored value it came from stays the same, and takes the new stored
// value when that changes (another client saved it). A save of the form keeps what is typed
// while it is on its way; once the tracker took it the form shows the stored values, and when the
// tracker refused it the form keeps everything that was typed.
import { useCallback, useRef, useState } from "react";

function same(a: unknown, b: unknown): boolean {
  return Object.is(a, b) || JSON.stringify(a) === JSON.stringify(b);
}

/**
 * The draft after the stored values moved from `base` (what the draft last saw) to `stored`: a
 * field whose stored value changed takes it, the others keep their text. While a save of `sent`
 * is on its way, a field typed since it was sent is kept whatever the store brings.
 */
export function rebase<T extends object>(draft: T, base: T, stored: T, sent?: T): T {
  const next = { ...draft };
  for (const k of Object.keys(stored) as (keyof T)[]) {
    if (sent !== undefined && !same(draft[k], sent[k])) continue;
    if (!same(stored[k], base[k])) next[k] = stored[k];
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
   * Saves the form through `run`, which gets the values sent (`sent`, else the form's values now)
   * and says whether the tracker took them. Taken: the form shows the stored values again, except
   * fields typed since. Refused: the form keeps what was typed.
   */
  save: (run: (sent: T) => Promise<boolean>, sent?: T) => Promise<boolean>;
}

interface State<T> {
  base?: T;
  value?: T;
  /** The values of the save on its way. */
  sent?: T;
  /** Typed during a save the tracker took: laid over the stored values when they are taken. */
  kept?: Partial<T>;
}

/** A draft of `stored`, the form's values computed from the store's configuration each render. */
export function useDraft<T extends object>(stored: T | undefined): Draft<T> {
  const [state, setState] = useState<State<T>>(() => ({ base: stored, value: stored }));
  let current = state;
  if (stored !== undefined && (state.base === undefined || !same(state.base, stored))) {
    current = {
      sent: state.sent,
      base: stored,
      value:
        state.base === undefined || state.value === undefined
          ? { ...stored, ...state.kept }
          : rebase(state.value, state.base, stored, state.sent),
    };
    // Adjusting state while rendering: React renders again at once with it, before any paint.
    setState(current);
  }
  const latest = useRef(current.value);
  latest.current = current.value;
  const set = useCallback((update: (d: T) => T) => setState((s) => (s.value === undefined ? s : { ...s, value: update(s.value) })), []);
  const save = useCallback(async (run: (sent: T) => Promise<boolean>, given?: T) => {
    const sent = given ?? latest.current;
    // Before the stored values came there is nothing to keep or take.
    if (sent === undefined) return run(given as T);
    setState((s) => ({ ...s, sent }));
    let ok = false;
    try {
      ok = await run(sent);
    } finally {
      // Taken: the stored values again at the next render, with what was typed since on top.
      setState((s) => (ok && s.value !== undefined ? { kept: editedSince(s.value, sent) } : { ...s, sent: undefined }));
    }
    return ok;
  }, []);
  return { value: current.value, set, save };
}
