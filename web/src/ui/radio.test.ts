import { describe, expect, test } from "vitest";
import { radioKeyTarget, radioTabStop } from "./radio";

describe("radio group keys", () => {
  const none = [false, false, false];
  const middleOff = [false, true, false];
  test.each<[string, number, boolean[], number | undefined]>([
    ["ArrowRight", 0, none, 1],
    ["ArrowDown", 2, none, 0], // wraps
    ["ArrowLeft", 0, none, 2], // wraps backwards
    ["ArrowUp", 1, none, 0],
    ["ArrowRight", 0, middleOff, 2], // skips a disabled radio
    ["ArrowLeft", 2, middleOff, 0],
    ["Home", 2, [true, false, false], 1],
    ["End", 0, [false, false, true], 1],
    ["Enter", 0, none, undefined],
    ["ArrowRight", 0, [false, true, true], 0], // the only enabled one stays
  ])("%s from %i over %j → %s", (key, from, disabled, want) => expect(radioKeyTarget(key, from, disabled)).toBe(want));

  test.each<[number, boolean[], number]>([
    [1, none, 1],
    [-1, none, 0],
    [0, [true, false, false], 1], // a disabled checked radio cannot hold the stop
  ])("tab stop with %i checked over %j is %i", (checked, disabled, want) => expect(radioTabStop(checked, disabled)).toBe(want));
});
