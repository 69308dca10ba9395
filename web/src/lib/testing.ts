// Helpers for the unit tests only; nothing of the application imports this.

/** A promise the test settles by hand, in any order. */
export function deferred<T>() {
  let ok!: (v: T) => void;
  let fail!: (e: unknown) => void;
  const promise = new Promise<T>((a, b) => ((ok = a), (fail = b)));
  return { promise, ok, fail };
}

/** Lets every answer already settled reach its handlers. */
export const settle = () => new Promise((r) => setTimeout(r, 0));
