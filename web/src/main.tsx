import { StrictMode } from "react";
import { createRoot } from "react-dom/client";
import "./styles.css";
import i18n, { resolveChoice, storedChoice, switchLanguage } from "./i18n";
import { App } from "./shell/App";
import { todayLocal } from "./lib/format";
import { earlyAnswers, prefetch } from "./lib/tracker";
import { I18nextProvider, useTranslation } from "react-i18next";

// Changing the language re-creates the whole application.
function Root() {
  const { i18n: inst } = useTranslation();
  return <App key={inst.language} />;
}

const EARLY_WAIT_MS = 300;

async function start() {
  // The shell's first answers travel while the language loads and the first render runs.
  prefetch(todayLocal());
  const lang = resolveChoice(storedChoice());
  // A stored language whose chunk cannot be loaded starts in English instead.
  if (!(await switchLanguage(lang))) await switchLanguage("en");
  // Drawn once with the first answers rather than empty and then again: they usually come while
  // the scripts are evaluated; a tracker slow to answer gets its empty shell after a moment.
  await earlyAnswers(EARLY_WAIT_MS);
  createRoot(document.getElementById("root")!).render(
    <StrictMode>
      <I18nextProvider i18n={i18n}>
        <Root />
      </I18nextProvider>
    </StrictMode>,
  );
}

void start();
