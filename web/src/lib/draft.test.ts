import { describe, expect, test } from "vitest";
import { editedSince, rebase } from "./draft";

type Form = { url: string; model: string; remote: boolean; list: string[] };
const base: Form = { url: "http://127.0.0.1:8080", model: "m1", remote: false, list: ["a"] };

describe("a draft when the stored values move on", () => {
  // typed: what the form holds over the stored values it started from; change: the new stored
  // values; sent: a save on its way; want: the form afterwards.
  test.each<[string, Partial<Form>, Partial<Form>, Partial<Form> | undefined, Partial<Form>]>([
    ["nothing typed: the draft follows every stored field", {}, { url: "http://x", remote: true }, undefined, { url: "http://x", remote: true }],
    ["a typed field whose stored value did not change keeps its text", { url: "http://typed" }, { model: "m2" }, undefined, { url: "http://typed", model: "m2" }],
    ["a typed field whose stored value changed takes it", { url: "http://typed" }, { url: "http://other" }, undefined, { url: "http://other" }],
    ["a poll that changed nothing changes nothing", { model: "typing" }, {}, undefined, { model: "typing" }],
    ["lists compare by content, not identity", { list: ["z"] }, { list: ["a"] }, undefined, { list: ["z"] }],
    ["a changed stored list replaces an edited one", { list: ["z"] }, { list: ["a", "b"] }, undefined, { list: ["a", "b"] }],
    // The form's own save: its answer changes the stored value of the field sent.
    ["a field saved takes the stored value", { model: "m2" }, { model: "m2 " }, { model: "m2" }, { model: "m2 " }],
    ["a field typed while its save is on its way keeps its text", { model: "m3" }, { model: "m2" }, { model: "m2" }, { model: "m3" }],
  ])("%s", (_name, typed, change, sent, want) => {
    const draft = { ...base, ...typed };
    const stored = { ...base, ...change, list: [...(change.list ?? base.list)] };
    const onTheWay = sent === undefined ? undefined : { ...base, ...sent };
    expect(rebase(draft, { ...base, list: [...base.list] }, stored, onTheWay)).toEqual({ ...base, ...change, ...want });
  });
});

describe("what a save did not carry", () => {
  // The form's values now against the ones its save sent: only fields typed since are kept.
  test.each([
    ["nothing typed since", { url: "a", email: "x" }, { url: "a", email: "x" }, {}],
    ["the e-mail typed while saving", { url: "a", email: "y" }, { url: "a", email: "x" }, { email: "y" }],
    ["both typed", { url: "b", email: "y" }, { url: "a", email: "x" }, { url: "b", email: "y" }],
  ])("%s", (_name, value, sent, kept) => {
    expect(editedSince(value, sent)).toEqual(kept);
  });
});
