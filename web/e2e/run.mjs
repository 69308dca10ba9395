// Runs browser test files with node's test runner, one file at a time: the files named, or every
// one. A file's tests wait for what they mean; the limit on a file only stops a hang, inside
// ctest's, since a file takes minutes on a few busy cores. It is set here rather than with
// --test-timeout, which Node 18 does not know.
import { readdirSync } from "node:fs";
import { resolve } from "node:path";
import { run } from "node:test";
import { spec } from "node:test/reporters";

const FILE_LIMIT_MS = 540_000;

const dir = new URL(".", import.meta.url).pathname;
const named = process.argv.slice(2).map((f) => resolve(f));
const files = named.length ? named : readdirSync(dir).filter((f) => f.endsWith(".test.mjs")).sort().map((f) => dir + f);
let failed = false;
const tests = run({ files, concurrency: 1, timeout: FILE_LIMIT_MS });
tests.on("test:fail", () => (failed = true));
tests.once("end", () => {
  if (failed) process.exitCode = 1;
});
tests.compose(new spec()).pipe(process.stdout);
