// The first-run screen: what the program does, where the AI runs, and the screen-recording hint.
// It sends nothing to the tracker; the AI is set up on the AI screen.
import { useState } from "react";
import { useTranslation } from "react-i18next";
import { Icon, type IconName } from "../ui/Icon";
import { Button, StatusPill } from "../ui/widgets";
import "./Welcome.css";

export type WelcomeProps = { onDone: () => void };

const CHOICES: { id: "bundled" | "external" | "off"; icon: IconName; title: string; detail: string }[] = [
  { id: "bundled", icon: "chip", title: "firstRun.provider.bundled.title", detail: "firstRun.provider.bundled.detail" },
  { id: "external", icon: "plug", title: "firstRun.provider.external.title", detail: "firstRun.provider.external.detail" },
  { id: "off", icon: "x", title: "firstRun.provider.off.title", detail: "firstRun.provider.off.detail" },
];

export function WelcomeScreen({ onDone }: WelcomeProps) {
  const { t } = useTranslation();
  const [choice, setChoice] = useState<(typeof CHOICES)[number]["id"]>("bundled");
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
      <div className="welcome-choices" role="radiogroup" aria-label={t("firstRun.permission.signerLabel")}>
        {CHOICES.map((c) => (
          <button
            key={c.id}
            type="button"
            role="radio"
            aria-checked={choice === c.id}
            className={`welcome-choice${choice === c.id ? " active" : ""}`}
            onClick={() => setChoice(c.id)}
          >
            <span className="welcome-icon">
              <Icon name={c.icon} />
            </span>
            <span className="welcome-choice-text">
              <span className="welcome-choice-title">{t(c.title)}</span>
              <span className="hint">{t(c.detail)}</span>
            </span>
          </button>
        ))}
      </div>
      <div className="welcome-permission">
        <StatusPill kind="warn">{t("firstRun.permission.statusWarn")}</StatusPill>
        <p className="hint">{t("firstRun.permission.screenRecordingHint")}</p>
      </div>
      <div className="welcome-actions">
        <Button primary icon={choice === "bundled" ? "download" : "check"} onClick={onDone}>
          {choice === "bundled" ? t("firstRun.action.downloadAndStart") : t("firstRun.action.start")}
        </Button>
        <Button onClick={onDone}>{t("firstRun.action.later")}</Button>
      </div>
    </div>
  );
}
