import { describe, expect, test } from "vitest";
import { editedSince, rebase } from "./draft";

type Form = { url: string; model: string; remote: boolean; list: string[] };
const base: Form = { url: "http://127.0.0.1:8080", model: "m1", remote: false, list: ["a"] };

describe("a draft when the stored values move on", () => {
  test.each<[string, Partial<Form>, Partial<Form>, Partial<Form>]>([
    ["nothing typed: the draft follows every stored field", {}, { url: "http://x", remote: true }, { url: "http://x", remote: true }],
    ["a typed field stays; the others follow", { url: "http://typed" }, { url: "http://x", model: "m2" }, { url: "http://typed", model: "m2" }],
    ["typed back to the stored text counts as untouched", { model: "m1" }, { model: "m2" }, { model: "m2" }],
    ["a poll that changed nothing changes nothing", { model: "typing" }, {}, { model: "typing" }],
    ["lists compare by content, not identity", { list: ["a"] }, { list: ["a", "b"] }, { list: ["a", "b"] }],
    ["an edited list stays", { list: ["z"] }, { list: ["a", "b"] }, { list: ["z"] }],
  ])("%s", (_name, typed, change, want) => {
    const draft = { ...base, ...typed };
    const stored = { ...base, ...change, list: [...(change.list ?? base.list)] };
    expect(rebase(draft, { ...base, list: [...base.list] }, stored)).toEqual({ ...base, ...change, ...want });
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
