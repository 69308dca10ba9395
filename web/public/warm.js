// Runs while the application's scripts are still on their way, in time the page would spend
// waiting: the first date formatter a page makes loads its language's calendar data, and the
// first look at local storage opens it, some twenty-five milliseconds that otherwise fall inside
// the first screen's render. Only a warm-up: the application still makes its own formatters and
// settles the language itself, so a wrong guess here costs nothing but this time.
(() => {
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
