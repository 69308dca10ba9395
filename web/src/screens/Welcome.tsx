// The first-run screen: what the program does, where the AI runs, and the screen-recording hint.
// Its primary button does what it says: it turns tracking on ("…and start"), and for the built-in
// AI it saves the provider and starts the download, whose progress the AI screen shows; "no AI"
// saves that; one's own server needs its address and model, so it opens the AI screen to enter
// them. "Later" sends nothing. The choice starts at the configured provider, so a visit from
// Settings does not turn a working setup into a download. A build that cannot install the
// built-in AI (the status says so, whatever the provider) shows that choice as not available and
// never offers it; an install refused all the same puts the provider that was set back.
import { useState } from "react";
import { useTranslation } from "react-i18next";
import { api, errorMessage } from "../lib/api";
import { useTracker } from "../lib/tracker";
import { Icon, type IconName } from "../ui/Icon";
import { radioKeyHandler, radioTabStop } from "../ui/radio";
import { Alert, Button, StatusPill } from "../ui/widgets";
import "./Welcome.css";

/** `onDone` gets the route to go to: the AI screen to follow or finish its setup, else Today. */
export type WelcomeProps = { onDone: (to?: "ai" | "today") => void };

type Choice = "bundled" | "external" | "off";

const CHOICES: { id: Choice; icon: IconName; title: string; detail: string }[] = [
  { id: "bundled", icon: "chip", title: "firstRun.provider.bundled.title", detail: "firstRun.provider.bundled.detail" },
  { id: "external", icon: "plug", title: "firstRun.provider.external.title", detail: "firstRun.provider.external.detail" },
  { id: "off", icon: "x", title: "firstRun.provider.off.title", detail: "firstRun.provider.off.detail" },
];

/**
 * Switches to the built-in AI and starts its download. The tracker installs only for the provider
 * it runs, so the provider is set first; when the install is refused all the same, the one that
 * was set before is put back, and the refusal is what fails (with why it could not be put back).
 */
async function installBuiltIn(before: string | undefined): Promise<void> {
  await api.putConfig({ ai: { provider: "bundled" } });
  try {
    await api.aiInstall();
  } catch (refused) {
    if (before && before !== "bundled") {
      try {
        await api.putConfig({ ai: { provider: before } });
      } catch (kept) {
        throw new Error(`${errorMessage(refused)} · ${errorMessage(kept)}`);
      }
    }
    throw refused;
  }
}

export function WelcomeScreen({ onDone }: WelcomeProps) {
  const { t } = useTranslation();
  const { status, config, refresh } = useTracker();
  const configured = config?.ai?.provider;
  // Told whatever the provider; unknown (settings it cannot plan for), it is offered.
  const bundledUnavailable = status?.ai?.bundled?.available === false;
  const unavailable = (c: Choice) => c === "bundled" && bundledUnavailable;
  const disabled = CHOICES.map((c) => unavailable(c.id));
  const [picked, setChoice] = useState<Choice | undefined>(undefined);
  const initial: Choice = configured === "external" || configured === "off" ? configured : bundledUnavailable ? "off" : "bundled";
  // A pick that became unavailable (its refusal came in after it was saved) falls back too.
  const choice: Choice = picked && !unavailable(picked) ? picked : initial;
  const [busy, setBusy] = useState(false);
  const [failure, setFailure] = useState<string | undefined>(undefined);
  const checked = CHOICES.findIndex((c) => c.id === choice);

  const start = async () => {
    if (busy) return;
    setBusy(true);
    setFailure(undefined);
    try {
      if (choice === "bundled") await installBuiltIn(configured);
      else if (choice === "off") await api.putConfig({ ai: { provider: "off" } });
      await api.setTracking(true);
      void refresh();
      onDone(choice === "off" ? "today" : "ai");
    } catch (err) {
      setFailure(errorMessage(err));
      setBusy(false);
      void refresh();
    }
  };
  return (
    <div className="welcome">
      <div className="welcome-brand">
        <b>{t("app.name")}</b>
        <span className="badge">
          <Icon name="lock" size={14} />
          {t("firstRun.privacy.localBadge")}
        </span>
      </div>
      <h1>{t("firstRun.intro.title")}</h1>
      <p className="welcome-lead">{t("firstRun.intro.lead")}</p>
      <div className="label">{t("firstRun.permission.signerLabel")}</div>
      <div
        className="welcome-choices"
        role="radiogroup"
        aria-label={t("firstRun.permission.signerLabel")}
        onKeyDown={radioKeyHandler(checked, disabled, (i) => setChoice(CHOICES[i].id))}
      >
        {CHOICES.map((c, i) => (
          <button
            key={c.id}
            type="button"
            role="radio"
            aria-checked={choice === c.id}
            tabIndex={i === radioTabStop(checked, disabled) ? 0 : -1}
            className={`welcome-choice${choice === c.id ? " active" : ""}`}
            disabled={disabled[i]}
            onClick={() => setChoice(c.id)}
          >
            <span className="welcome-icon">
              <Icon name={c.icon} />
            </span>
            <span className="welcome-choice-text">
              <span className="welcome-choice-title">{t(c.title)}</span>
              <span className="hint">{disabled[i] ? t("firstRun.provider.bundled.unavailable") : t(c.detail)}</span>
            </span>
          </button>
        ))}
      </div>
      <div className="welcome-permission">
        <StatusPill kind="warn">{t("firstRun.permission.statusWarn")}</StatusPill>
        <p className="hint">{t("firstRun.permission.screenRecordingHint")}</p>
      </div>
      <div className="welcome-actions">
        {/* Until the configuration and status are known the choice may not be the one it starts at. */}
        <Button primary icon={choice === "bundled" ? "download" : "check"} disabled={busy || !config || !status} onClick={() => void start()}>
          {choice === "bundled" ? t("firstRun.action.downloadAndStart") : t("firstRun.action.start")}
        </Button>
        <Button onClick={() => onDone("today")}>{t("firstRun.action.later")}</Button>
      </div>
      <Alert>{failure}</Alert>
    </div>
  );
}
