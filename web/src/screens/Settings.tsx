// The Settings screen: recording, exclusions, the ClickHouse copy, battery, language, start at
// login, updates and the way into diagnostics and the first-run screen.
import { useEffect, useState, type ReactNode } from "react";
import { configFailureText, pollFailureText, useTracker } from "../lib/tracker";
import { Trans, useTranslation } from "react-i18next";
import { api, errorMessage, type ConfigSinksClickhouse, type PartialConfig, type UpdateStatus } from "../lib/api";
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
  autostartHintKey,
  type ClickHouseState,
  type MainForm,
} from "../lib/settings";
import { useDraft } from "../lib/draft";
import { refusalText } from "../lib/refusal";
import { useResource } from "../lib/useResource";
import { LANGUAGES, resolveChoice, storedChoice, storeChoice, switchLanguage } from "../i18n";
import { Icon } from "../ui/Icon";
import { Alert, Button, Card, Checkbox, PageHeader, SelectField, Switch, TextField, Toast } from "../ui/widgets";
import "./Settings.css";

export type SettingsProps = { onDiagnostics: () => void; onWelcome: () => void };

/** Sends a change; whether the tracker took it. */
type Save = (partial: PartialConfig) => Promise<boolean>;

const CLICKHOUSE_POLL_MS = 15_000;

export function SettingsScreen({ onDiagnostics, onWelcome }: SettingsProps) {
  // The configuration and the status (power, edition) are the store's; each card below that
  // shows data of its own asks for it.
  const { status, config: cfg, failure, configFailure, saveConfig } = useTracker();
  // While the configuration's last load failed, what the controls show may no longer be stored:
  // none of them takes input until it loads again.
  const live = cfg !== undefined && !configFailure;
  const { t } = useTranslation();
  const [error, setError] = useState<string | undefined>(undefined);
  const [saved, setSaved] = useState(false);

  const draft = useDraft(cfg ? mainFormOf(cfg) : undefined);
  const form = draft.value ?? mainFormOf(undefined);
  const field = (k: keyof MainForm) => (v: string) => draft.set((f) => ({ ...f, [k]: v }));
  const errors = mainErrors(form);
  const fieldError = (text: string, key: string | undefined) => {
    const shown = shownError(text, key);
    return shown ? t(shown) : undefined;
  };

  const save: Save = async (partial) => {
    setError(undefined);
    setSaved(false);
    const outcome = await saveConfig(partial);
    if (outcome.error) setError(refusalText(t, outcome.error));
    else setSaved(true);
    return !outcome.error;
  };
  // The main Save takes the stored texts afresh (a refused one keeps what was typed); the other
  // settings' saves leave typing alone.
  const saveMain = async () => {
    if (!cfg) return;
    await draft.save(() => save(mainSaveBody(cfg, form)));
  };

  const win = cfg?.connectors?.window;
  const shots = cfg?.screenshots;
  const bat = cfg?.battery;
  const rec = status?.recording;

  return (
    <div className="screen settings">
      <PageHeader
        title={t("settings.title")}
        actions={
          <Button primary icon="check" disabled={!live || !mainSaveEnabled(cfg, form)} onClick={() => void saveMain()}>
            {t("settings.save")}
          </Button>
        }
      />
      {/* Without the configuration every control below is disabled: its value would be a guess. */}
      <Toast message={error ?? configFailureText(t, configFailure) ?? pollFailureText(t, failure)} />

      <Card
        title={t("settings.snapshots.title")}
        tools={saved && !error ? <span className="settings-saved">{t("settings.savedNote")}</span> : undefined}
      >
        <Switch
          label={t("settings.recording.label")}
          hint={!win ? undefined : win.enabled ? t("settings.recording.activeHint", { secs: win.interval_secs }) : t("settings.recording.pausedHint")}
          checked={!!win?.enabled}
          disabled={!live || !win}
          onChange={(v) => cfg && void save(recordingBody(cfg, v))}
        />
        <div className="settings-row">
          <div className="settings-num">
            <TextField
              label={t("settings.snapshotInterval.label")}
              hint={t("settings.snapshotInterval.hint")}
              value={form.interval}
              disabled={!live}
              onChange={field("interval")}
              error={fieldError(form.interval, errors.interval)}
              inputMode="numeric"
            />
          </div>
          <div className="settings-num">
            <TextField
              label={t("settings.snapshotRetention.label")}
              hint={t("settings.snapshotRetention.hint")}
              value={form.retention}
              disabled={!live}
              onChange={field("retention")}
              error={fieldError(form.retention, errors.retention)}
              inputMode="numeric"
            />
          </div>
        </div>
        <Switch
          label={t("settings.dedupe.label")}
          hint={t("settings.dedupe.hint")}
          checked={shots ? (shots.dedup ?? true) : false}
          disabled={!live || !shots}
          onChange={(v) => void save({ screenshots: { ...shots, dedup: v } })}
        />
        <Switch
          label={t("settings.encryptSnapshots.label")}
          hint={t("settings.encryptSnapshots.hint")}
          checked={shots ? (shots.encrypt ?? true) : false}
          disabled={!live || !shots}
          onChange={(v) => void save({ screenshots: { ...shots, encrypt: v } })}
        />
      </Card>

      <Card title={t("settings.excluded.title")}>
        <div className="settings-fields">
          <div className="settings-num">
            <TextField
              label={t("settings.idle.label")}
              hint={t("settings.idle.hint")}
              value={form.idle}
              disabled={!live}
              onChange={field("idle")}
              error={fieldError(form.idle, errors.idle)}
              inputMode="numeric"
            />
          </div>
          <div className="settings-w560">
            <TextField
              label={t("settings.excludedApps.label")}
              hint={t("settings.excludedApps.hint")}
              value={form.apps}
              disabled={!live}
              onChange={field("apps")}
              multiline
              rows={3}
            />
          </div>
          <div className="settings-w560">
            <TextField
              label={t("settings.excludedTitles.label")}
              hint={t("settings.excludedTitles.hint")}
              value={form.titles}
              disabled={!live}
              onChange={field("titles")}
              multiline
              rows={3}
            />
          </div>
        </div>
      </Card>

      {cfg?.sinks ? <ClickHouseCard stored={cfg.sinks.clickhouse} save={save} locked={!live} /> : null}

      <Card title={t("settings.battery.title")} meta={powerLine(t, rec?.power, rec?.battery_mode) || undefined}>
        <Switch
          label={t("settings.battery.saveLabel")}
          hint={t("settings.battery.saveHint")}
          checked={!!bat?.enabled}
          disabled={!live || !bat}
          onChange={(v) => void save({ battery: { ...bat, enabled: v } })}
        />
        <div className="settings-num">
          <TextField
            label={t("settings.batteryInterval.label")}
            hint={t("settings.batteryInterval.hint")}
            value={form.battery}
            disabled={!live}
            onChange={field("battery")}
            error={fieldError(form.battery, errors.battery)}
            inputMode="numeric"
          />
        </div>
        <Switch
          label={t("settings.batteryWaitCharge.label")}
          hint={t("settings.batteryWaitCharge.hint")}
          checked={!!bat?.defer_ai}
          disabled={!live || !bat}
          onChange={(v) => void save({ battery: { ...bat, defer_ai: v } })}
        />
      </Card>

      <LanguageCard locked={!live} />

      <StartAtLoginCard onError={setError} />

      {cfg?.updates && status?.edition !== "mas" ? <UpdatesCard check={!!cfg.updates.check} save={save} locked={!live} /> : null}

      <DataCard onDiagnostics={onDiagnostics} onWelcome={onWelcome} />
    </div>
  );
}

function ClickHouseCard({ stored, save, locked }: { stored: Partial<ConfigSinksClickhouse> | undefined; save: Save; locked: boolean }) {
  const { t } = useTranslation();
  const ch = useResource<ClickHouseState | undefined>(api.clickhouse, undefined, "clickhouse", CLICKHOUSE_POLL_MS);
  // The password is typed only, never stored in the draft: it empties after each save.
  const { url: u, database: d, user: us, allowRemote: r } = clickhouseFieldsOf(stored);
  const init = { url: u, database: d, user: us, allowRemote: r };
  const draft = useDraft(init);
  const { url, database, user, allowRemote } = draft.value ?? init;
  const set = <K extends keyof typeof init>(k: K) => (v: (typeof init)[K]) => draft.set((d) => ({ ...d, [k]: v }));
  const [setUrl, setDatabase, setUser, setAllowRemote] = [set("url"), set("database"), set("user"), set("allowRemote")];
  const [password, setPassword] = useState("");
  const [copying, setCopying] = useState(false);
  const [copyError, setCopyError] = useState<string | undefined>(undefined);
  const fields = { url, database, user, allowRemote, password };
  const enabled = !!stored?.enabled;
  const passwordEnv: string = stored?.password_env ?? "";
  const masked = stored?.password === SECRET_MASK;

  const saveCard = async (on: boolean) => {
    const typed = password;
    // A refused save keeps the typed password too; a taken one empties it unless typed anew since.
    if (await draft.save(() => save(clickhouseBody(stored, fields, on)))) setPassword((p) => (p === typed ? "" : p));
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
        disabled={locked}
        onChange={(v) => void saveCard(v)}
      />
      <div className="settings-row">
        <div className="settings-w320">
          <TextField
            label={t("sources.service.urlLabel")}
            hint={t("settings.clickhouse.urlHint")}
            value={url}
            disabled={locked}
            onChange={setUrl}
            type="url"
            inputMode="url"
            placeholder="http://127.0.0.1:8123"
          />
        </div>
        <div className="settings-w160">
          <TextField label={t("settings.clickhouse.databaseLabel")} hint={t("settings.clickhouse.databaseHint")} value={database} disabled={locked} onChange={setDatabase} />
        </div>
        <div className="settings-w200">
          <TextField label={t("settings.clickhouse.userLabel")} hint={t("settings.clickhouse.userHint")} value={user} disabled={locked} onChange={setUser} />
        </div>
        {passwordEnv ? null : (
          <div className="settings-w280">
            <TextField
              label={t("settings.clickhouse.passwordLabel")}
              type="password"
              value={password}
              disabled={locked}
              onChange={setPassword}
              placeholder={masked ? SECRET_MASK : undefined}
              hint={masked ? t("settings.clickhouse.passwordStoredHint") : t("settings.clickhouse.passwordEmptyHint")}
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
        <Checkbox label={t("settings.clickhouse.allowRemoteLabel")} checked={allowRemote} disabled={locked} onChange={setAllowRemote} />
        <div className="hint">{t("settings.clickhouse.allowRemoteHint")}</div>
      </div>
      <Alert>{copyError ?? ch.data?.error}</Alert>
      <div className="settings-buttons">
        <Button primary disabled={locked || !clickhouseDirty(stored, fields)} onClick={() => void saveCard(enabled)}>
          {t("diagnostics.action.save")}
        </Button>
        <Button icon="copy" disabled={locked || !enabled || copying} onClick={() => void copyNow()}>
          {copying ? t("settings.clickhouse.copyingButton") : t("settings.clickhouse.copyNowButton")}
        </Button>
      </div>
    </Card>
  );
}

// Kept outside the card: the whole application is re-created when the language switches.
let languageSaved = false;

const onMac = () => /mac/i.test(typeof navigator !== "undefined" ? navigator.platform : "");

function LanguageCard({ locked }: { locked: boolean }) {
  const { refresh } = useTracker();
  const { t } = useTranslation();
  const [choice, setChoice] = useState(() => storedChoice());
  const [failure, setFailure] = useState<string | undefined>(undefined);
  // Whether a desktop host runs this tracker matters only for the hint after a saved choice.
  const host = useResource(api.autostart, undefined, "autostart", 0, languageSaved && onMac());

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
    void refresh();
  };

  const options = [
    { value: "system", label: t("settings.language.system") },
    ...LANGUAGES.map((l) => ({ value: l.code, label: l.name })),
  ];
  return (
    <Card title={t("settings.language.label")} meta={t("settings.language.hint")}>
      <div className="settings-w280">
        <SelectField label={t("settings.language.label")} value={choice} options={options} disabled={locked} onChange={(v) => void choose(v)} />
        {failure ? <div className="field-error">{failure}</div> : null}
      </div>
      {languageSaved && host.data?.available && onMac() ? <p className="hint">{t("settings.language.restartHint")}</p> : null}
    </Card>
  );
}

function StartAtLoginCard({ onError }: { onError: (message: string | undefined) => void }) {
  const { t } = useTranslation();
  const autostart = useResource(api.autostart, undefined, "autostart");
  const unavailable = autostart.data !== undefined && !autostart.data.available;
  // Which system the tracker runs on, asked only when start at login is unavailable: off macOS
  // there is nothing to set anywhere, on macOS the desktop app sets it.
  const host = useResource(api.mcp, undefined, "mcp", 0, unavailable);

  const setAutostart = async (enabled: boolean) => {
    onError(undefined);
    try {
      await api.setAutostart(enabled);
    } catch (err) {
      onError(errorMessage(err));
    }
    autostart.reload();
  };

  let body: ReactNode = null;
  if (autostart.data?.available) {
    body = (
      <Switch
        label={t("settings.autostart.label")}
        hint={t("settings.autostart.hint")}
        checked={autostart.data.enabled}
        onChange={(v) => void setAutostart(v)}
      />
    );
  } else if (unavailable && host.data) {
    body = <p className="settings-text muted">{t(autostartHintKey(host.data.os))}</p>;
  }
  return (
    <Card title={t("settings.window.title")}>
      <p className="settings-text">{t("settings.window.closeBehaviorHint")}</p>
      {body}
    </Card>
  );
}

function DataCard({ onDiagnostics, onWelcome }: { onDiagnostics: () => void; onWelcome: () => void }) {
  const { t } = useTranslation();
  const rules = useResource(api.rules, undefined, "rules");
  const ruleCount = rules.data?.rules?.rules?.length ?? 0;
  return (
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
  );
}

function UpdatesCard({ check, save, locked }: { check: boolean; save: Save; locked: boolean }) {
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
      <Switch label={t("updates.checkDaily.label")} hint={t("updates.checkDaily.hint")} checked={check} disabled={locked} onChange={(v) => void save({ updates: { check: v } })} />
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
