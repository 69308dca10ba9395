// The Settings screen: recording, exclusions, the ClickHouse copy, battery, language, start at
// login, updates and the way into diagnostics and the first-run screen.
import { useEffect, useState } from "react";
import { useTracker } from "../lib/tracker";
import { Trans, useTranslation } from "react-i18next";
import { api, errorMessage, type Config, type ConfigSinksClickhouse, type PartialConfig, type UpdateStatus } from "../lib/api";
import { SECRET_MASK } from "../lib/families";
import { formatBytes, formatLocalTime, formatNumber, percentOf } from "../lib/format";
import {
  clickhouseBody,
  clickhouseDirty,
  clickhouseFieldsOf,
  clickhouseLine,
  mainErrors,
  mainFormOf,
  mainSaveBody,
  mainSaveEnabled,
  powerLine,
  recordingBody,
  shownError,
  updatePollMs,
  updateStatusKey,
  type ClickHouseState,
} from "../lib/settings";
import { useResource } from "../lib/useResource";
import { LANGUAGES, resolveChoice, storedChoice, storeChoice, switchLanguage } from "../i18n";
import { Icon } from "../ui/Icon";
import { Alert, Button, Card, Checkbox, PageHeader, SelectField, Switch, TextField, Toast } from "../ui/widgets";
import "./Settings.css";

export type SettingsProps = { onDiagnostics: () => void; onWelcome: () => void };

type Save = (partial: PartialConfig) => Promise<void>;

const CLICKHOUSE_POLL_MS = 15_000;

/** A typed text that is replaced whenever the stored value it came from changes. */
function useStoredText(stored: string): [string, (v: string) => void] {
  const [text, setText] = useState(stored);
  useEffect(() => setText(stored), [stored]);
  return [text, setText];
}

export function SettingsScreen({ onDiagnostics, onWelcome }: SettingsProps) {
  // The status (power, edition) is the shell's, polled every 5 s; no poll of its own.
  const { refresh, status } = useTracker();
  const { t } = useTranslation();
  const config = useResource<Config | undefined>(api.config, undefined, "config");
  const rules = useResource(api.rules, undefined, "rules");
  const autostart = useResource(api.autostart, undefined, "autostart");
  const [error, setError] = useState<string | undefined>(undefined);
  const [saved, setSaved] = useState(false);
  const cfg = config.data;

  const stored = mainFormOf(cfg);
  const [interval, setInterval_] = useStoredText(stored.interval);
  const [retention, setRetention] = useStoredText(stored.retention);
  const [idle, setIdle] = useStoredText(stored.idle);
  const [apps, setApps] = useStoredText(stored.apps);
  const [titles, setTitles] = useStoredText(stored.titles);
  const [battery, setBattery] = useStoredText(stored.battery);
  const form = { interval, retention, idle, apps, titles, battery };
  const errors = mainErrors(form);
  const fieldError = (text: string, key: string | undefined) => {
    const shown = shownError(text, key);
    return shown ? t(shown) : undefined;
  };

  const save: Save = async (partial) => {
    setError(undefined);
    setSaved(false);
    try {
      await api.putConfig(partial);
      setSaved(true);
    } catch (err) {
      setError(errorMessage(err));
    }
    config.reload();
    refresh();
  };

  const win = cfg?.connectors?.window;
  const shots = cfg?.screenshots;
  const bat = cfg?.battery;
  const rec = status?.recording;

  const setAutostart = async (enabled: boolean) => {
    setError(undefined);
    try {
      await api.setAutostart(enabled);
    } catch (err) {
      setError(errorMessage(err));
    }
    autostart.reload();
  };

  const ruleCount = rules.data?.rules?.rules?.length ?? 0;

  return (
    <div className="screen settings">
      <PageHeader
        title={t("settings.title")}
        actions={
          <Button primary icon="check" disabled={!mainSaveEnabled(cfg, form)} onClick={() => cfg && void save(mainSaveBody(cfg, form))}>
            {t("settings.save")}
          </Button>
        }
      />
      <Toast message={error ?? config.error} />

      <Card
        title={t("settings.snapshots.title")}
        tools={saved && !error ? <span className="settings-saved">{t("settings.savedNote")}</span> : undefined}
      >
        <Switch
          label={t("settings.recording.label")}
          hint={win?.enabled ? t("settings.recording.activeHint", { secs: win.interval_secs }) : t("settings.recording.pausedHint")}
          checked={!!win?.enabled}
          disabled={!win}
          onChange={(v) => cfg && void save(recordingBody(cfg, v))}
        />
        <div className="settings-row">
          <div className="settings-num">
            <TextField
              label={t("settings.snapshotInterval.label")}
              hint={t("settings.snapshotInterval.hint")}
              value={interval}
              onChange={setInterval_}
              error={fieldError(interval, errors.interval)}
              inputMode="numeric"
            />
          </div>
          <div className="settings-num">
            <TextField
              label={t("settings.snapshotRetention.label")}
              hint={t("settings.snapshotRetention.hint")}
              value={retention}
              onChange={setRetention}
              error={fieldError(retention, errors.retention)}
              inputMode="numeric"
            />
          </div>
        </div>
        <Switch
          label={t("settings.dedupe.label")}
          hint={t("settings.dedupe.hint")}
          checked={shots?.dedup ?? true}
          disabled={!shots}
          onChange={(v) => void save({ screenshots: { ...shots, dedup: v } })}
        />
        <Switch
          label={t("settings.encryptSnapshots.label")}
          hint={t("settings.encryptSnapshots.hint")}
          checked={shots?.encrypt ?? true}
          disabled={!shots}
          onChange={(v) => void save({ screenshots: { ...shots, encrypt: v } })}
        />
      </Card>

      <Card title={t("settings.excluded.title")}>
        <div className="settings-fields">
          <div className="settings-num">
            <TextField
              label={t("settings.idle.label")}
              hint={t("settings.idle.hint")}
              value={idle}
              onChange={setIdle}
              error={fieldError(idle, errors.idle)}
              inputMode="numeric"
            />
          </div>
          <div className="settings-w560">
            <TextField label={t("settings.excludedApps.label")} hint={t("settings.excludedApps.hint")} value={apps} onChange={setApps} multiline rows={3} />
          </div>
          <div className="settings-w560">
            <TextField
              label={t("settings.excludedTitles.label")}
              hint={t("settings.excludedTitles.hint")}
              value={titles}
              onChange={setTitles}
              multiline
              rows={3}
            />
          </div>
        </div>
      </Card>

      {cfg?.sinks ? <ClickHouseCard stored={cfg.sinks.clickhouse} save={save} /> : null}

      <Card title={t("settings.battery.title")} meta={powerLine(t, rec?.power, rec?.battery_mode) || undefined}>
        <Switch
          label={t("settings.battery.saveLabel")}
          hint={t("settings.battery.saveHint")}
          checked={!!bat?.enabled}
          disabled={!bat}
          onChange={(v) => void save({ battery: { ...bat, enabled: v } })}
        />
        <div className="settings-num">
          <TextField
            label={t("settings.batteryInterval.label")}
            hint={t("settings.batteryInterval.hint")}
            value={battery}
            onChange={setBattery}
            error={fieldError(battery, errors.battery)}
            inputMode="numeric"
          />
        </div>
        <Switch
          label={t("settings.batteryWaitCharge.label")}
          hint={t("settings.batteryWaitCharge.hint")}
          checked={!!bat?.defer_ai}
          disabled={!bat}
          onChange={(v) => void save({ battery: { ...bat, defer_ai: v } })}
        />
      </Card>

      <LanguageCard desktopHost={!!autostart.data?.available} />

      <Card title={t("settings.window.title")}>
        <p className="settings-text">{t("settings.window.closeBehaviorHint")}</p>
        {autostart.data?.available ? (
          <Switch
            label={t("settings.autostart.label")}
            hint={t("settings.autostart.hint")}
            checked={autostart.data.enabled}
            onChange={(v) => void setAutostart(v)}
          />
        ) : autostart.data ? (
          <p className="settings-text muted">{t("settings.autostart.appOnlyHint")}</p>
        ) : null}
      </Card>

      {cfg?.updates && status?.edition !== "mas" ? <UpdatesCard check={!!cfg.updates.check} save={save} /> : null}

      <Card title={t("settings.data.title")} meta={t("firstRun.privacy.localBadge")}>
        {rules.data ? (
          <p className="settings-text">
            <Trans
              i18nKey="settings.rules.info"
              values={{
                path: rules.data.path,
                state: ruleCount > 0 ? t("settings.rules.count", { count: ruleCount, n: formatNumber(ruleCount) }) : t("settings.rules.empty"),
              }}
              components={{ code: <code /> }}
            />
          </p>
        ) : null}
        <Alert>{rules.data?.error}</Alert>
        <div className="settings-buttons">
          <Button onClick={onDiagnostics}>
            {t("app.coreCheck.title")}
            <Icon name="arrow" size={16} />
          </Button>
          <Button onClick={onWelcome}>
            {t("settings.firstRun.button")}
            <Icon name="arrow" size={16} />
          </Button>
        </div>
      </Card>
    </div>
  );
}

function ClickHouseCard({ stored, save }: { stored: Partial<ConfigSinksClickhouse> | undefined; save: Save }) {
  const { t } = useTranslation();
  const ch = useResource<ClickHouseState | undefined>(api.clickhouse, undefined, "clickhouse", CLICKHOUSE_POLL_MS);
  const init = clickhouseFieldsOf(stored);
  const [url, setUrl] = useStoredText(init.url);
  const [database, setDatabase] = useStoredText(init.database);
  const [user, setUser] = useStoredText(init.user);
  const [allowRemote, setAllowRemote] = useState(init.allowRemote);
  useEffect(() => setAllowRemote(init.allowRemote), [init.allowRemote]);
  const [password, setPassword] = useState("");
  const [copying, setCopying] = useState(false);
  const [copyError, setCopyError] = useState<string | undefined>(undefined);
  const fields = { url, database, user, allowRemote, password };
  const enabled = !!stored?.enabled;
  const passwordEnv: string = stored?.password_env ?? "";
  const masked = stored?.password === SECRET_MASK;

  const saveCard = async (on: boolean) => {
    await save(clickhouseBody(stored, fields, on));
    setPassword("");
    ch.reload();
  };

  const copyNow = async () => {
    setCopying(true);
    setCopyError(undefined);
    try {
      await api.clickhouseExport();
    } catch (err) {
      setCopyError(errorMessage(err));
    }
    setCopying(false);
    ch.reload();
  };

  const line = clickhouseLine(t, ch.data, (ts) => formatLocalTime(ts), formatNumber);
  return (
    <Card title={t("settings.clickhouse.card.title")} meta={line || undefined}>
      <Switch
        label={t("settings.clickhouse.copyEnabledLabel")}
        hint={t("settings.clickhouse.copyEnabledHint")}
        checked={enabled}
        onChange={(v) => void saveCard(v)}
      />
      <div className="settings-row">
        <div className="settings-w320">
          <TextField
            label={t("sources.service.urlLabel")}
            hint={t("settings.clickhouse.urlHint")}
            value={url}
            onChange={setUrl}
            type="url"
            inputMode="url"
            placeholder="http://127.0.0.1:8123"
          />
        </div>
        <div className="settings-w160">
          <TextField label={t("settings.clickhouse.databaseLabel")} hint={t("settings.clickhouse.databaseHint")} value={database} onChange={setDatabase} />
        </div>
        <div className="settings-w200">
          <TextField label={t("settings.clickhouse.userLabel")} hint={t("settings.clickhouse.userHint")} value={user} onChange={setUser} />
        </div>
        {passwordEnv ? null : (
          <div className="settings-w280">
            <TextField
              label={t("settings.clickhouse.passwordLabel")}
              type="password"
              value={password}
              onChange={setPassword}
              placeholder={masked ? SECRET_MASK : undefined}
              hint={masked ? t("sources.service.tokenStoredHint") : t("settings.clickhouse.passwordEmptyHint")}
            />
          </div>
        )}
      </div>
      {passwordEnv ? (
        <p className="hint">
          <Trans i18nKey="settings.clickhouse.passwordFromEnvHint" values={{ name: passwordEnv }} components={{ code: <code /> }} />
        </p>
      ) : null}
      <div className="settings-check">
        <Checkbox label={t("settings.clickhouse.allowRemoteLabel")} checked={allowRemote} onChange={setAllowRemote} />
        <div className="hint">{t("settings.clickhouse.allowRemoteHint")}</div>
      </div>
      <Alert>{copyError ?? ch.data?.error}</Alert>
      <div className="settings-buttons">
        <Button primary disabled={!clickhouseDirty(stored, fields)} onClick={() => void saveCard(enabled)}>
          {t("diagnostics.action.save")}
        </Button>
        <Button icon="copy" disabled={!enabled || copying} onClick={() => void copyNow()}>
          {copying ? t("settings.clickhouse.copyingButton") : t("settings.clickhouse.copyNowButton")}
        </Button>
      </div>
    </Card>
  );
}

// Kept outside the card: the whole application is re-created when the language switches.
let languageSaved = false;

function LanguageCard({ desktopHost }: { desktopHost: boolean }) {
  const { refresh } = useTracker();
  const { t } = useTranslation();
  const [choice, setChoice] = useState(() => storedChoice());
  const [failure, setFailure] = useState<string | undefined>(undefined);

  const choose = async (next: string) => {
    setFailure(undefined);
    try {
      await api.putConfig({ ui: { language: next } });
    } catch (err) {
      setFailure(t("settings.language.saveError", { error: errorMessage(err) }));
      return;
    }
    languageSaved = true;
    storeChoice(next);
    setChoice(next);
    await switchLanguage(resolveChoice(next));
    refresh();
  };

  const options = [
    { value: "system", label: t("settings.language.system") },
    ...LANGUAGES.map((l) => ({ value: l.code, label: l.name })),
  ];
  const onMac = /mac/i.test(typeof navigator !== "undefined" ? navigator.platform : "");
  return (
    <Card title={t("settings.language.label")} meta={t("settings.language.hint")}>
      <div className="settings-w280">
        <SelectField label={t("settings.language.label")} value={choice} options={options} onChange={(v) => void choose(v)} />
        {failure ? <div className="field-error">{failure}</div> : null}
      </div>
      {languageSaved && desktopHost && onMac ? <p className="hint">{t("settings.language.restartHint")}</p> : null}
    </Card>
  );
}

function UpdatesCard({ check, save }: { check: boolean; save: Save }) {
  const { t } = useTranslation();
  const [pollMs, setPollMs] = useState(0);
  const update = useResource<UpdateStatus | undefined>(api.update, undefined, "update", pollMs);
  const u = update.data;
  useEffect(() => setPollMs(updatePollMs(u)), [u]);
  const [acting, setActing] = useState(false);
  const [actionError, setActionError] = useState<string | undefined>(undefined);

  const run = async (action: () => Promise<unknown>) => {
    setActing(true);
    setActionError(undefined);
    try {
      await action();
    } catch (err) {
      setActionError(errorMessage(err));
    }
    setActing(false);
    update.reload();
  };

  const state = u?.state ?? "";
  const busy = state === "checking" || state === "downloading";
  const done = u?.done ?? 0;
  const total = u?.total ?? 0;
  const statusKey = updateStatusKey(u);
  return (
    <Card title={t("updates.card.title")} meta={u ? t("updates.version.current", { version: u.current }) : undefined}>
      <Switch label={t("updates.checkDaily.label")} hint={t("updates.checkDaily.hint")} checked={check} onChange={(v) => void save({ updates: { check: v } })} />
      {state === "downloading" ? (
        <div className="settings-progress">
          <progress max={100} value={percentOf(done, total)} />
          <span>
            {t("updates.progress.downloading", { version: u?.latest?.version ?? "", done: formatBytes(done) })}
            {total > 0 ? t("updates.progress.ofTotal", { total: formatBytes(total) }) : ""}
          </span>
        </div>
      ) : u?.latest ? (
        <p className="settings-text">
          <Trans i18nKey="updates.status.available" values={{ version: u.latest.version }} components={{ b: <b /> }} />
          {" ·"}{" "}
          <a href={u.latest.url} target="_blank" rel="noreferrer noopener">
            {t("updates.releaseNotes.link")}
          </a>
          {u.can_install ? null : <span className="hint settings-block">{t("updates.installer.manualHint")}</span>}
        </p>
      ) : statusKey ? (
        <p className="settings-text">{t(statusKey)}</p>
      ) : null}
      {state === "ready" && (u?.kind === "deb" || u?.kind === "rpm") ? <p className="hint">{t("updates.install.adminPasswordHint")}</p> : null}
      <Alert>{actionError ?? u?.error ?? update.error}</Alert>
      <div className="settings-buttons">
        <Button icon="search" disabled={acting || busy} onClick={() => void run(api.checkUpdate)}>
          {state === "checking" ? t("diagnostics.ai.testingStatus") : t("updates.action.check")}
        </Button>
        {state === "available" && u?.can_install ? (
          <Button primary icon="download" disabled={acting} onClick={() => void run(api.downloadUpdate)}>
            {t("updates.action.download", { version: u.latest?.version ?? "" })}
          </Button>
        ) : null}
        {state === "ready" || state === "installing" ? (
          <Button primary icon="check" disabled={acting || state === "installing"} onClick={() => void run(api.installUpdate)}>
            {state === "installing" ? t("ai.install.buttonBusy") : t("updates.action.installAndRestart")}
          </Button>
        ) : null}
      </div>
    </Card>
  );
}
