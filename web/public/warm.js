// Runs while the application's scripts are still on their way, in time the page would spend
// waiting: it starts the shell's first requests; and the first date formatter a page makes loads
// its language's calendar data, and the first look at local storage opens it, some twenty-five
// milliseconds that otherwise fall inside the first screen's render. Only a warm-up: the
// application still makes its own formatters and settles the language itself, so a wrong guess
// here costs nothing but this time.
(() => {
  // The shell's first answers, asked for as soon as the page is parsed rather than once the
  // application's module has run: they arrive while its scripts are still being evaluated. The
  // application takes them (see `prefetch`); when it ran first, it asked itself and this stays out.
  if (!("__qorEarly" in window)) {
    try {
      const now = new Date();
      const pad = (n) => String(n).padStart(2, "0");
      const date = `${now.getFullYear()}-${pad(now.getMonth() + 1)}-${pad(now.getDate())}`;
      const get = (path) => fetch(path, { credentials: "same-origin" });
      window.__qorEarly = { date, status: get("/api/status"), config: get("/api/config"), day: get(`/api/day?date=${date}`) };
      // Until the application takes them, a failed request is nobody's error yet.
      for (const k of ["status", "config", "day"]) window.__qorEarly[k].catch(() => {});
    } catch {
      // no fetch: the application asks on its own
    }
  }
  try {
    const codes = ["ru", "en", "zh-Hans", "ja", "de", "fr", "es", "pt-BR", "ko"];
    let code = localStorage.getItem("qor.language");
    if (!codes.includes(code)) {
      const primary = String((navigator.languages && navigator.languages[0]) || navigator.language || "en").split("-")[0].toLowerCase();
      code = codes.find((c) => c.split("-")[0] === primary) || "en";
    }
    new Intl.DateTimeFormat(code, { timeZone: "UTC", weekday: "long" }).format(0);
  } catch {
    // storage or Intl unavailable: the application copes on its own
  }
})();
