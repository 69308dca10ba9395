// Where observations come from: the switches of the recorder and the connectors, their options,
// the GNOME extension the window recorder needs, and how to add sources of one's own.
import { useState, type ReactNode } from "react";
import { configFailureText, pollFailureText, useTracker } from "../lib/tracker";
import { Trans, useTranslation } from "react-i18next";
import { api, errorMessage, type ConnectorInfo, type SourceInfo } from "../lib/api";
import { SECRET_MASK } from "../lib/families";
import { formatCount, formatNumber, formatSeen, joinList, listChanged, normalizeUrl, splitList } from "../lib/format";
import {
  SERVICE_KEYS,
  WORK_SERVICES,
  connectorBody,
  connectorEntry,
  displayName,
  failedPassText,
  failingPass,
  gnomeView,
  isWorkService,
  readEveryMinutes,
  rowIcon,
  serviceChanged,
  serviceOptions,
  serviceStored,
  sourceDescription,
  sourceRows,
  storedList,
  type ConnectorChange,
  type ConnectorEntry,
  type GnomeExtension,
  type SourceRow,
  type WorkService,
} from "../lib/sources";
import { useDraft } from "../lib/draft";
import { useResource } from "../lib/useResource";
import { Icon } from "../ui/Icon";
import { tooltipProps } from "../ui/Tooltip";
import { sourcesPlace } from "../lib/unreached";
import { refusalText } from "../lib/refusal";
import { Alert, Button, Card, Checkbox, PageHeader, StatusPill, TextField, Toast } from "../ui/widgets";
import "./Sources.css";



const POLL_MS = 10_000;
const GNOME_POLL_MS = 30_000;

const code = { code: <code /> };

type Tr = (key: string, params?: Record<string, unknown>) => string;

export function SourcesScreen() {
  // The configuration and the tracking switch (the status's) are the store's; the registered
  // connectors decide which cards there are; the Connected card polls the sources itself.
  const { status, config, failure, configFailure, refresh, saveConfig } = useTracker();
  const tracking = !!status?.tracking;
  const { t } = useTranslation();
  const tr: Tr = (k, p) => String(t(k, p ?? {}));
  // Polled like the sources: a connector's last pass may fail at any time.
  const known = useResource<ConnectorInfo[]>(api.connectors, [], "connectors", POLL_MS);
  const connectors = known.data;
  const loaded = config !== undefined;
  const [error, setError] = useState<string | undefined>(undefined);

  const has = (id: string) => connectors.some((c) => c.id === id);
  const entry = (id: string) => connectorEntry(config, connectors, id);

  /** Every action: the error cleared, then kept on failure; the store polls and the connectors reload. */
  const run = async (action: () => Promise<unknown>): Promise<boolean> => {
    setError(undefined);
    try {
      await action();
      return true;
    } catch (e) {
      setError(errorMessage(e));
      return false;
    } finally {
      known.reload();
      void refresh();
    }
  };
  const saveConnector = async (id: string, change: ConnectorChange): Promise<boolean> => {
    setError(undefined);
    const outcome = await saveConfig(connectorBody(id, entry(id), change));
    known.reload();
    setError(refusalText(tr, outcome.error));
    return !outcome.error;
  };

  const git = entry("git");
  const browser = entry("browser");
  const claude = entry("claudecode");
  const services = WORK_SERVICES.filter(has);

  return (
    <div className="screen sources">
      <PageHeader title={tr("sources.screen.title")} subtitle={tr("sources.screen.subtitle")} />
      <Toast message={error ?? known.error ?? configFailureText(tr, configFailure) ?? pollFailureText(tr, failure)} />

      <ConnectedCard tracking={tracking} loaded={loaded} entry={entry} connectors={connectors} run={run} saveConnector={saveConnector} />

      <GnomeCard onAction={() => {
        void refresh();
        known.reload();
      }} />

      {has("git") ? (
        <Card title={tr("sources.git.sectionTitle")} meta={tr("sources.git.readEvery", { min: readEveryMinutes(git?.interval_secs ?? 0) })}>
          <ListEditor
            label={tr("sources.git.reposLabel")}
            hint={tr("sources.git.reposHint")}
            stored={storedList(git?.options, "repos")}
            loaded={loaded}
            wide
            onSave={(items) => saveConnector("git", { options: { repos: items } })}
            aside={git && !git.enabled ? tr("sources.git.enableHint") : undefined}
          />
        </Card>
      ) : null}

      {has("browser") ? (
        <Card title={tr("sources.browser.sectionTitle")} meta={tr("sources.browser.privateHint")}>
          <div className="src-form">
            <ListEditor
              label={tr("sources.browser.excludedHostsLabel")}
              hint={tr("sources.browser.excludedHostsHint")}
              stored={storedList(browser?.options, "exclude_hosts")}
              loaded={loaded}
              wide
              onSave={(items) => saveConnector("browser", { options: { exclude_hosts: items } })}
            />
            <HintedCheckbox
              label={tr("sources.browser.storeFullUrlLabel")}
              hint={tr("sources.browser.storeFullUrlHint")}
              checked={browser?.options?.keep_query === true}
              disabled={!loaded}
              onChange={(on) => void saveConnector("browser", { options: { keep_query: on } })}
            />
          </div>
        </Card>
      ) : null}

      {has("claudecode") ? (
        <Card title="Claude Code" meta={tr("sources.claudeCode.localHint")}>
          <div className="src-form">
            <HintedCheckbox
              label={tr("sources.claudeCode.summarizeLabel")}
              hint={tr("sources.claudeCode.summarizeHint")}
              checked={claude?.options?.summarize !== false}
              disabled={!loaded}
              onChange={(on) => void saveConnector("claudecode", { options: { summarize: on } })}
            />
            <HintedCheckbox
              label={tr("sources.claudeCode.storePromptLabel")}
              hint={tr("sources.claudeCode.storePromptHint")}
              checked={claude?.options?.keep_prompts !== false}
              disabled={!loaded}
              onChange={(on) => void saveConnector("claudecode", { options: { keep_prompts: on } })}
            />
            <ListEditor
              label={tr("sources.claudeCode.excludedProjectsLabel")}
              hint={tr("sources.claudeCode.excludedProjectsHint")}
              stored={storedList(claude?.options, "exclude_projects")}
              loaded={loaded}
              wide
              onSave={(items) => saveConnector("claudecode", { options: { exclude_projects: items } })}
              aside={claude && !claude.enabled ? tr("sources.claudeCode.enableHint") : undefined}
            />
          </div>
        </Card>
      ) : null}

      {services.length > 0 ? (
        <Card title={tr("sources.services.sectionTitle")} meta={tr("sources.services.privacyHint")}>
          <div className="src-services">
            {services.map((id) => (
              <ServiceForm
                key={id}
                id={id}
                entry={entry(id)}
                loaded={loaded}
                onSave={(options) => saveConnector(id, { options })}
              />
            ))}
          </div>
        </Card>
      ) : null}

      <Card title={tr("sources.addSourceTitle")}>
        <div className="src-help">
          <p>
            <Trans i18nKey="sources.addSource.connectorHint" components={code} />
          </p>
          <p>
            <Trans i18nKey="sources.addSource.emitHint" components={code} />
          </p>
        </div>
      </Card>
    </div>
  );
}

function ConnectedCard(props: {
  tracking: boolean;
  loaded: boolean;
  connectors: ConnectorInfo[];
  entry: (id: string) => ConnectorEntry | undefined;
  run: (action: () => Promise<unknown>) => Promise<boolean>;
  saveConnector: (id: string, change: ConnectorChange) => Promise<boolean>;
}) {
  const { tracking, loaded, connectors, entry, run, saveConnector } = props;
  const { config } = useTracker();
  const { t } = useTranslation();
  const tr: Tr = (k, p) => String(t(k, p ?? {}));
  const res = useResource<SourceInfo[]>(api.sources, [], "sources", POLL_MS);
  const sources = res.data;
  // Without a first answer the counts are unknown, not zero.
  const failed = !res.loaded && res.error !== undefined;
  const rows = sourceRows(sources, connectors);
  const total = sources.reduce((n, s) => n + (s.observation_count || 0), 0);
  const storedWindow = config?.connectors?.window?.interval_secs;
  const secs = typeof storedWindow === "number" && storedWindow > 0 ? storedWindow : 60;

  const metaOf = (s: SourceInfo): string => {
    switch (s.id) {
      case "window":
        return tr("sources.window.meta", { secs });
      case "git":
        return tr("sources.git.meta");
      case "browser":
        return tr("sources.browser.meta");
      case "claudecode":
        return tr("sources.claudeCode.meta");
    }
    if (isWorkService(s.id)) return tr(SERVICE_KEYS[s.id].meta);
    const seen = s.last_ts ? tr("sources.lastSeenMeta", { when: formatSeen(s.last_ts) }) : tr("sources.noObservationsMeta");
    return [sourceDescription(tr, s.id, s.description), seen].filter(Boolean).join(" · ");
  };

  const control = (row: SourceRow) => {
    const id = row.source.id;
    const name = displayName(tr, id, row.source.title);
    if (row.control === "window")
      return <RowSwitch label={name} checked={tracking} onChange={(on) => void run(() => api.setTracking(on))} />;
    if (row.control === "connector")
      return (
        <RowSwitch
          label={name}
          checked={entry(id)?.enabled ?? false}
          disabled={!loaded}
          onChange={(on) => void saveConnector(id, { enabled: on })}
        />
      );
    return <span className="chip">{tr("sources.externalBadge")}</span>;
  };

  return (
    <Card title={tr("sources.connected.title")} meta={failed ? undefined : tr("sources.observationsTotal.meta", { observations: formatCount("count.observations", total) })}>
      <Alert>{res.error}</Alert>
      <ul className="src-rows">
        {rows.map((row) => {
          const s = row.source;
          const name = displayName(tr, s.id, s.title);
          const description = sourceDescription(tr, s.id, s.description);
          const failing = row.control === "external" ? undefined : failingPass(connectors, s.id);
          return (
            <li className="src-row" key={s.id} data-source={s.id}>
              <span className="src-icon">
                <Icon name={rowIcon(s.id)} />
              </span>
              <div className="src-texts">
                <span className="src-name" tabIndex={description ? 0 : undefined} {...tooltipProps(description ? { value: name, detail: description } : undefined)}>
                  {name}
                </span>
                <span className="src-meta">{metaOf(s)}</span>
                {failing ? (
                  // What failed and where to look; the tracker's own text stays at hand.
                  <span className="src-failed" tabIndex={0} {...tooltipProps({ value: name, detail: failing.error })}>
                    {failedPassText(tr, failing, sourcesPlace(tr, name))}
                  </span>
                ) : null}
              </div>
              <span className="src-count mono">{failed ? "\u2014" : formatNumber(s.observation_count || 0)}</span>
              <div className="src-control">{control(row)}</div>
            </li>
          );
        })}
      </ul>
    </Card>
  );
}

function RowSwitch(props: { label: string; checked: boolean; disabled?: boolean; onChange: (on: boolean) => void }) {
  return (
    <input
      type="checkbox"
      role="switch"
      className="switch"
      aria-label={props.label}
      aria-checked={props.checked}
      checked={props.checked}
      disabled={props.disabled}
      onChange={(e) => props.onChange(e.target.checked)}
    />
  );
}

function HintedCheckbox(props: { label: string; hint: string; checked: boolean; disabled?: boolean; onChange: (on: boolean) => void }) {
  return (
    <div className="src-check">
      <Checkbox label={props.label} checked={props.checked} disabled={props.disabled} onChange={props.onChange} />
      <span className="hint">{props.hint}</span>
    </div>
  );
}

function ListEditor(props: {
  label: string;
  hint: string;
  stored: string[];
  loaded: boolean;
  wide?: boolean;
  onSave: (items: string[]) => Promise<boolean>;
  aside?: ReactNode;
}) {
  const { t } = useTranslation();
  const storedText = joinList(props.stored);
  const draft = useDraft({ text: storedText });
  const text = draft.value?.text ?? storedText;
  const setText = (v: string) => draft.set(() => ({ text: v }));
  const changed = props.loaded && listChanged(text, props.stored);
  // Saved, the list shows what is stored; refused, what was typed.
  const save = () => draft.save(() => props.onSave(splitList(text)));
  return (
    <div className="src-list">
      <div className={props.wide ? "src-w560" : undefined}>
        <TextField label={props.label} hint={props.hint} value={text} onChange={setText} multiline rows={3} mono />
      </div>
      <div className="src-actions">
        <Button primary disabled={!changed} onClick={() => void save()}>
          {String(t("diagnostics.action.save"))}
        </Button>
        {props.aside ? <span className="hint">{props.aside}</span> : null}
      </div>
    </div>
  );
}

function ServiceForm(props: { id: WorkService; entry?: ConnectorEntry; loaded: boolean; onSave: (options: Record<string, unknown>) => Promise<boolean> }) {
  const { t } = useTranslation();
  const tr: Tr = (k, p) => String(t(k, p ?? {}));
  const { id } = props;
  const keys = SERVICE_KEYS[id];
  const stored = serviceStored(props.entry?.options);
  const withEmail = id === "jira";
  const draft = useDraft({ url: stored.url, email: stored.email });
  const { url, email } = draft.value ?? stored;
  const setUrl = (v: string) => draft.set((d) => ({ ...d, url: v }));
  const setEmail = (v: string) => draft.set((d) => ({ ...d, email: v }));
  const [token, setToken] = useState("");
  const [busy, setBusy] = useState(false);
  const name = displayName(tr, id);
  const changed = props.loaded && serviceChanged({ url, email, token }, stored, withEmail);

  const save = async () => {
    const fields = { url, email, token };
    const sent = { url: normalizeUrl(url), email };
    setUrl(sent.url);
    setBusy(true);
    // Saved, the form shows the stored values and the token empties; refused, it keeps what was
    // typed, the token too. What was typed while the save was on its way stays either way.
    const ok = await draft.save(() => props.onSave(serviceOptions(fields, withEmail)), sent);
    setBusy(false);
    if (ok) setToken((t) => (t === fields.token ? "" : t));
  };

  return (
    <form
      className="src-service"
      data-service={id}
      aria-label={name}
      onSubmit={(e) => {
        e.preventDefault();
        if (changed && !busy) void save();
      }}
    >
      <div className="src-service-head">
        <span className="src-icon small">
          <Icon name={rowIcon(id)} size={14} />
        </span>
        <span className="src-service-name">{name}</span>
        <span className="card-meta">{tr(keys.meta)}</span>
      </div>
      <div className="src-fields">
        <div className="src-w320">
          <TextField
            label={tr("sources.service.urlLabel")}
            hint={tr(keys.urlHint)}
            value={url}
            onChange={setUrl}
            placeholder={keys.placeholder}
            inputMode="url"
            name="url"
          />
        </div>
        {withEmail ? (
          <div className="src-w240">
            <TextField label="E-mail (Jira Cloud)" hint={tr("sources.service.emailHint")} value={email} onChange={setEmail} name="email" />
          </div>
        ) : null}
        {stored.tokenEnv ? null : (
          <div className="src-w280">
            <TextField
              label={tr("sources.service.tokenLabel")}
              hint={stored.tokenStored ? tr("sources.service.tokenStoredHint") : tr(keys.tokenHint)}
              value={token}
              onChange={setToken}
              type="password"
              placeholder={stored.tokenStored ? SECRET_MASK : undefined}
              name="token"
            />
          </div>
        )}
      </div>
      <div className="src-actions">
        <Button primary type="submit" disabled={!changed || busy}>
          {tr("diagnostics.action.save")}
        </Button>
        {stored.tokenEnv ? (
          <span className="hint">
            {tr("sources.service.tokenState", { state: tr("sources.service.tokenFromEnvMeta", { name: stored.tokenEnv }) })}
          </span>
        ) : null}
        {props.entry && !props.entry.enabled ? <span className="hint">{tr("sources.service.enableHint", { title: name })}</span> : null}
      </div>
    </form>
  );
}

function GnomeCard({ onAction }: { onAction: () => void }) {
  const { t } = useTranslation();
  const tr: Tr = (k, p) => String(t(k, p ?? {}));
  const ext = useResource<GnomeExtension | undefined>(() => api.gnomeExtension(), undefined, "gnome", GNOME_POLL_MS);
  const [busy, setBusy] = useState(false);
  const [failure, setFailure] = useState<string | undefined>(undefined);
  const g = ext.data;
  if (!g || !g.needed) return null;
  const view = gnomeView(g);

  const install = async () => {
    setFailure(undefined);
    setBusy(true);
    try {
      await api.installGnomeExtension();
    } catch (e) {
      setFailure(errorMessage(e));
    } finally {
      setBusy(false);
      ext.reload();
      onAction();
    }
  };

  return (
    <Card
      className="src-gnome"
      title={tr("sources.gnome.card.title")}
      tools={<StatusPill kind={view.ok ? "ok" : "warn"}>{tr(view.status)}</StatusPill>}
    >
      <div className="src-form">
        {view.hint ? <p className="src-text">{tr(view.hint)}</p> : null}
        {view.button ? (
          <div className="src-actions">
            <Button primary disabled={busy} onClick={() => void install()}>
              {busy ? tr("ai.install.buttonBusy") : tr(view.button)}
            </Button>
          </div>
        ) : null}
        <Alert>{failure}</Alert>
      </div>
    </Card>
  );
}
