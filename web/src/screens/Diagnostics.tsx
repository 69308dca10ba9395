// The diagnostics page: a plain, dense view of the live data behind the API.
import { useId, useState } from "react";
import { Trans, useTranslation } from "react-i18next";
import { api, captureRefusal, errorMessage, type AIStatus, type ConnectorInfo, type Observation, type SourceInfo } from "../lib/api";
import { useDraft } from "../lib/draft";
import { pollFailureText, usePollEvery, useTracker } from "../lib/tracker";
import { formatBytes, formatDateTime, percentOf } from "../lib/format";
import { useResource } from "../lib/useResource";
import { displayName, failedPassText, failingPass, sourceDescription } from "../lib/sources";
import "./Diagnostics.css";

export type DiagnosticsProps = Record<string, never>;

type Capture = Awaited<ReturnType<typeof api.capture>>;
type TestAnswer = Awaited<ReturnType<typeof api.aiTest>>;

export function DiagnosticsScreen() {
  const { t } = useTranslation();
  // The status is the store's; this page makes the shared poll run every 3 s while it is shown,
  // every second while the built-in AI installs.
  const { status: s, failure, refresh } = useTracker();
  usePollEvery(s?.ai?.state === "installing" ? 1000 : 3000);
  const count = s?.observations;

  if (!s) {
    return (
      <div className="diag">
        <p className={failure ? "diag-danger" : "muted"}>{pollFailureText(t, failure) ?? t("diagnostics.status.connecting")}</p>
      </div>
    );
  }
  return (
    <div className="diag">
      <p className="diag-summary">
        <Trans
          i18nKey="diagnostics.status.summary"
          values={{ version: s.version, observations: s.observations, dataDir: s.data_dir }}
          components={{ code: <code /> }}
        />
      </p>
      {failure ? <p className="diag-danger">{pollFailureText(t, failure)}</p> : null}
      <TrackingPart tracking={s.tracking} paused={!!s.recording?.paused} reload={() => void refresh()} />
      <AIPart ai={s.ai} />
      <SourcesPanel count={count} />
      <ObservationsPanel count={count} />
    </div>
  );
}

// The lists load at once and again whenever the number of observations changes, so new
// observations appear within a poll (a capture polls the store when it ends).
const CONNECTORS_POLL_MS = 10_000;

function SourcesPanel({ count }: { count: number | undefined }) {
  const { t } = useTranslation();
  const sources = useResource<SourceInfo[] | undefined>(api.sources, undefined, ["sources", count]);
  // A failing importer adds no observation, so its connectors' last passes are polled on their own.
  const connectors = useResource<ConnectorInfo[]>(api.connectors, [], "connectors", CONNECTORS_POLL_MS);
  return (
    <section className="diag-panel">
      <h2>{t("diagnostics.sources.title")}</h2>
      {sources.error ? <p className="diag-danger">{sources.error}</p> : null}
      {!sources.data ? null : sources.data.length === 0 ? (
        <p className="muted">{t("diagnostics.observations.empty")}</p>
      ) : (
        <table className="diag-table">
          <tbody>
            {sources.data.map((src) => {
              const failing = failingPass(connectors.data, src.id);
              return (
                <tr key={src.id}>
                  <td>
                    <code>{src.id}</code>
                  </td>
                  <td className="num">{src.observation_count}</td>
                  <td>
                    {displayName(t, src.id, src.title)}
                    {sourceDescription(t, src.id, src.description) ? (
                      <>
                        {". "}
                        <span className="muted">{sourceDescription(t, src.id, src.description)}</span>
                      </>
                    ) : null}
                    {failing ? <div className="diag-danger">{failedPassText(t, failing)}</div> : null}
                  </td>
                </tr>
              );
            })}
          </tbody>
        </table>
      )}
    </section>
  );
}

function ObservationsPanel({ count }: { count: number | undefined }) {
  const { t } = useTranslation();
  const observations = useResource<Observation[] | undefined>(() => api.observations({ limit: 20 }), undefined, ["observations", count]);
  return (
    <section className="diag-panel">
      <h2>{t("diagnostics.observations.title")}</h2>
      {observations.error ? <p className="diag-danger">{observations.error}</p> : null}
      {!observations.data ? null : observations.data.length === 0 ? (
        <p className="muted">{t("diagnostics.observations.empty")}</p>
      ) : (
        <ul className="diag-observations">
          {observations.data.map((o) => (
            <ObservationItem key={o.id} o={o} />
          ))}
        </ul>
      )}
    </section>
  );
}

function TrackingPart({ tracking, paused, reload }: { tracking: boolean; paused: boolean; reload: () => void }) {
  const { t } = useTranslation();
  const [capturing, setCapturing] = useState(false);
  const [result, setResult] = useState<Capture | undefined>(undefined);
  const [failure, setFailure] = useState<string | undefined>(undefined);

  const toggle = async () => {
    setFailure(undefined);
    try {
      await api.setTracking(!tracking);
    } catch (err) {
      setFailure(errorMessage(err));
    }
    reload();
  };
  const capture = async () => {
    setCapturing(true);
    setFailure(undefined);
    setResult(undefined);
    try {
      const answer = await api.capture(true);
      const refused = captureRefusal(t, answer);
      if (refused) setFailure(t("today.error.snapshotFailed", { error: refused }));
      else setResult(answer);
    } catch (err) {
      setFailure(errorMessage(err));
    }
    setCapturing(false);
    reload();
  };

  const obs = result?.observation;
  const cls = result?.classification;
  return (
    <section className="diag-panel">
      <h2>
        {/* Paused is not "on": nothing is recorded until the pause ends. */}
        {t("diagnostics.tracking.label")}: {!tracking ? t("diagnostics.state.off") : paused ? t("diagnostics.state.paused") : t("diagnostics.state.on")}
      </h2>
      <div className="diag-buttons">
        <button type="button" className="button small" onClick={() => void toggle()}>
          {tracking ? t("diagnostics.action.disable") : t("diagnostics.action.enable")}
        </button>
        <button type="button" className="button small" disabled={capturing} onClick={() => void capture()}>
          {capturing ? t("diagnostics.ai.capturingStatus") : t("diagnostics.ai.captureButton")}
        </button>
      </div>
      {obs ? (
        <p className="diag-line">
          #{obs.id}: {obs.app} — {obs.title}
          {cls && !cls.error ? ` → [${cls.category ?? ""}] ${cls.activity ?? ""}` : null}
          {result?.classification_error ? (
            <span className="diag-danger">
              {" · "}
              {t("diagnostics.capture.aiError", { error: result.classification_error })}
            </span>
          ) : null}
        </p>
      ) : null}
      {failure ? <p className="diag-danger">{failure}</p> : null}
    </section>
  );
}

const GIB = 2 ** 30;

function bundledLine(t: (k: string, p?: Record<string, unknown>) => string, ai: AIStatus): string {
  const b = ai.bundled;
  if (!b) return "";
  let line = b.model_title || b.model_id || "";
  if (b.engine_tag) line += ` · llama.cpp ${b.engine_tag}${b.engine_variant ? ` (${b.engine_variant})` : ""}`;
  if (b.hardware) {
    const h = b.hardware;
    line += ` · ${h.os}/${h.arch}, ${(h.ram_bytes / GIB).toFixed(1)} GiB RAM`;
  }
  if ((b.download_bytes ?? 0) > 0) line += ` · ${t("diagnostics.model.toDownload", { size: formatBytes(b.download_bytes ?? 0) })}`;
  return line;
}

interface AIPartForm {
  provider: string;
  baseUrl: string;
  model: string;
  allowRemote: boolean;
}

function AIPart({ ai }: { ai: AIStatus }) {
  const { t } = useTranslation();
  const group = useId();
  const { config, saveConfig, refresh } = useTracker();
  const cfgAI = config?.ai;
  const draft = useDraft<AIPartForm>(
    cfgAI
      ? {
          provider: cfgAI.provider ?? "off",
          baseUrl: cfgAI.external?.base_url ?? "",
          model: cfgAI.external?.model ?? "",
          allowRemote: !!cfgAI.external?.allow_remote,
        }
      : undefined,
  );
  const { provider, baseUrl, model, allowRemote } = draft.value ?? { provider: "off", baseUrl: "", model: "", allowRemote: false };
  const set = <K extends keyof AIPartForm>(k: K) => (v: AIPartForm[K]) => draft.set((d) => ({ ...d, [k]: v }));
  const [setProvider, setBaseUrl, setModel, setAllowRemote] = [set("provider"), set("baseUrl"), set("model"), set("allowRemote")];
  const [failure, setFailure] = useState<string | undefined>(undefined);
  const [testing, setTesting] = useState(false);
  const [test, setTest] = useState<TestAnswer | undefined>(undefined);

  const act = async (action: () => Promise<unknown>) => {
    setFailure(undefined);
    try {
      await action();
    } catch (err) {
      setFailure(errorMessage(err));
    }
    void refresh();
  };
  const save = async () => {
    setFailure(undefined);
    await draft.save(async () => {
      const outcome = await saveConfig({ ai: { provider, external: { base_url: baseUrl, model, allow_remote: allowRemote } } });
      setFailure(outcome.error);
      return !outcome.error;
    });
  };
  const runTest = async () => {
    setTesting(true);
    setTest(undefined);
    try {
      setTest(await api.aiTest());
    } catch (err) {
      setTest({ ok: false, error: errorMessage(err) });
    }
    setTesting(false);
  };

  const inst = ai.install;
  const bundled = ai.provider === "bundled";
  const pct = percentOf(inst?.bytes_done ?? 0, inst?.bytes_total ?? 0);
  const r = test?.ok ? test.result : undefined;
  const providers: [string, string][] = [
    ["bundled", "diagnostics.ai.provider.bundledOption"],
    ["external", "diagnostics.ai.provider.externalOption"],
    ["off", "diagnostics.ai.provider.offOption"],
  ];
  return (
    <section className="diag-panel">
      <h2>
        {t("diagnostics.ai.label")}: {ai.state}
      </h2>
      {ai.message ? <p className="diag-line">{ai.message}</p> : null}
      <div className="diag-radios" role="radiogroup" aria-label={t("diagnostics.ai.providerLabel")}>
        <span className="diag-label">{t("diagnostics.ai.providerLabel")}</span>
        {providers.map(([id, key]) => (
          <label key={id}>
            <input type="radio" name={group} value={id} checked={provider === id} onChange={() => setProvider(id)} /> {t(key)}
          </label>
        ))}
      </div>
      {provider === "external" ? (
        <div className="diag-form">
          <label>
            {t("diagnostics.ai.baseUrlLabel")}
            <input className="input" value={baseUrl} inputMode="url" onChange={(e) => setBaseUrl(e.target.value)} />
          </label>
          <label>
            {t("diagnostics.ai.modelLabel")}
            <input className="input" value={model} onChange={(e) => setModel(e.target.value)} />
          </label>
          <label className="diag-check">
            <input type="checkbox" checked={allowRemote} onChange={(e) => setAllowRemote(e.target.checked)} /> {t("diagnostics.ai.allowRemoteLabel")}
          </label>
        </div>
      ) : null}
      <div className="diag-buttons">
        <button type="button" className="button small" disabled={!config} onClick={() => void save()}>
          {t("diagnostics.action.save")}
        </button>
        {bundled && ai.bundled?.available !== false && (ai.state === "not_installed" || ai.state === "error") ? (
          <button type="button" className="button small" onClick={() => void act(api.aiInstall)}>
            {t("diagnostics.ai.installButton")}
          </button>
        ) : null}
        <button type="button" className="button small" disabled={testing || ai.state === "off"} onClick={() => void runTest()}>
          {testing ? t("diagnostics.ai.testingStatus") : t("diagnostics.ai.testButton")}
        </button>
      </div>
      {bundled && ai.bundled ? <p className="diag-line muted">{bundledLine(t, ai)}</p> : null}
      {inst?.running ? (
        <div className="diag-install">
          <progress max={100} value={pct} />
          <span>
            {pct}% · {formatBytes(inst.bytes_done ?? 0)} / {formatBytes(inst.bytes_total ?? 0)} · {inst.file ?? ""}
          </span>
          <button type="button" className="button small" onClick={() => void act(api.aiInstallCancel)}>
            {t("diagnostics.action.cancel")}
          </button>
        </div>
      ) : null}
      {failure ? <p className="diag-danger">{failure}</p> : null}
      {test ? (
        r ? (
          <pre className="diag-pre">
            {`${r.provider} / ${r.model} · ${t("common.ms", { n: r.latency_ms })}\n${r.category}: ${r.activity ?? ""} (${r.confidence ?? 0})`}
            {r.task_id ? `\n${t("diagnostics.test.taskLine", { id: r.task_id })}` : ""}
          </pre>
        ) : (
          <pre className="diag-pre diag-danger">{test.error ?? ""}</pre>
        )
      ) : null}
    </section>
  );
}

function ObservationItem({ o }: { o: Observation }) {
  const { t } = useTranslation();
  const extra = o.extra && typeof o.extra === "object" && Object.keys(o.extra).length > 0 ? o.extra : undefined;
  return (
    <li className="diag-observation">
      <div>
        <b>#{o.id}</b> {formatDateTime(o.ts)} · <code>{o.source}</code>/<code>{o.kind}</code>
        {o.app ? ` · ${o.app}` : ""}
        {o.title ? ` — ${o.title}` : ""}
      </div>
      {(o.classifications ?? []).map((c) =>
        c.error ? (
          <div key={c.id} className="diag-danger">
            {t("diagnostics.observation.aiError", { error: c.error })}
          </div>
        ) : (
          <div key={c.id}>
            [{c.category}] {c.activity ?? ""}{" "}
            <span className="muted">
              ({c.provider ?? ""}/{c.model ?? ""}, {(c.confidence ?? 0).toFixed(2)}
              {c.task_id ? `, ${c.task_id}` : ""})
            </span>
          </div>
        ),
      )}
      {o.screenshot_ref ? <img className="diag-shot" src={api.screenshotUrl(o.id)} loading="lazy" alt="" /> : null}
      {extra ? (
        <details>
          <summary>extra</summary>
          <pre className="diag-pre">{JSON.stringify(extra, null, 2)}</pre>
        </details>
      ) : null}
    </li>
  );
}
