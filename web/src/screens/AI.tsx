// The AI screen: where screenshots are classified, the built-in engine's installation, the
// on-demand test, reading of on-screen text, and connecting AI agents through MCP.
import { useEffect, useState } from "react";
import { configFailureText, pollFailureText, useTracker } from "../lib/tracker";
import { useTranslation } from "react-i18next";
import { api, errorMessage, type AIStatus, type Config, type PartialConfig } from "../lib/api";
import {
  accelerationChoices,
  aiPollMs,
  aiStatePill,
  canSaveExternal,
  externalFormOf,
  externalPayload,
  gpuText,
  installPhaseKey,
  latencySecs,
  type ExternalForm,
} from "../lib/ai";
import { useDraft } from "../lib/draft";
import { aiMessage, aiUnreachedText } from "../lib/unreached";
import { refusalText } from "../lib/refusal";
import { formatBytes, percentOf } from "../lib/format";
import { SECRET_MASK } from "../lib/families";
import { useResource } from "../lib/useResource";
import { McpCard } from "../components/McpCard";
import { OcrCard } from "../components/OcrCard";
import { Icon } from "../ui/Icon";
import { Alert, Button, Card, Checkbox, PageHeader, SelectField, StatusPill, TextField, Toast } from "../ui/widgets";
import "./AI.css";

type Provider = "bundled" | "external" | "off";
type TestAnswer = Awaited<ReturnType<typeof api.aiTest>>;
type AIForm = ExternalForm & { provider: Provider };

function providerOf(config: Config): Provider {
  const p = config.ai?.provider;
  return p === "bundled" || p === "external" || p === "off" ? p : "bundled";
}

function aiFormOf(config: Config | undefined): AIForm | undefined {
  return config ? { ...externalFormOf(config), provider: providerOf(config) } : undefined;
}

export function AIScreen() {
  // The configuration and the edition are the store's; the AI status is this screen's own poll.
  const { status, config: cfg, failure, configFailure, saveConfig } = useTracker();
  const { t } = useTranslation();
  const [pollMs, setPollMs] = useState(aiPollMs(undefined));
  const ai = useResource<AIStatus | undefined>(api.aiStatus, undefined, "ai", pollMs);
  const draft = useDraft(aiFormOf(cfg));
  const form = draft.value ?? { ...externalFormOf(undefined), provider: "bundled" };
  const setForm = (update: (f: AIForm) => AIForm) => draft.set(update);
  const provider = form.provider;

  const [error, setError] = useState<string | undefined>(undefined);
  const [saved, setSaved] = useState(false);
  const [testing, setTesting] = useState(false);
  const [result, setResult] = useState<TestAnswer | undefined>(undefined);

  const state = ai.data?.state;
  useEffect(() => setPollMs(aiPollMs(state)), [state]);

  // After a save the tracker took, the form shows the stored values again and the key empties;
  // after a refused one it keeps what was typed, the key too.
  const save = async (partial: PartialConfig) => {
    setError(undefined);
    setSaved(false);
    await draft.save(async () => {
      const outcome = await saveConfig(partial);
      if (outcome.error) setError(refusalText(t, outcome.error));
      else setSaved(true);
      return !outcome.error;
    });
    ai.reload();
  };

  const runInstall = async (action: () => Promise<unknown>) => {
    setError(undefined);
    try {
      await action();
    } catch (err) {
      setError(errorMessage(err));
    }
    ai.reload();
  };

  const runTest = async () => {
    setTesting(true);
    try {
      setResult(await api.aiTest());
    } catch (err) {
      setResult({ ok: false, error: errorMessage(err) });
    } finally {
      setTesting(false);
    }
  };

  const chooseProvider = (p: Provider) => {
    setForm((f) => ({ ...f, provider: p }));
    if (p !== "external") void save({ ai: { provider: p } });
  };

  const pill = aiStatePill(state);
  const bundled = ai.data?.bundled;
  const install = ai.data?.install;
  const engine: string = cfg?.ai?.bundled?.engine || "auto";
  const storedKey = typeof cfg?.ai?.external?.api_key === "string" && cfg.ai.external.api_key !== "";
  const keyEnv: string = cfg?.ai?.external?.api_key_env ?? "";

  const modelLine = () => {
    if (!bundled) return null;
    const parts = [
      bundled.model_title || bundled.model_id || t("ai.model.autoPicking"),
      formatBytes(bundled.download_bytes ?? 0),
      t("ai.model.pickedByRam", { ram: formatBytes(bundled.hardware?.ram_bytes ?? 0) }),
    ];
    const gpus = gpuText(bundled.hardware, formatBytes);
    if (gpus) parts.push(gpus);
    return <p className="ai-model-line">{parts.join(" · ")}</p>;
  };

  const installBody = () => {
    if (state === "installing" && install) {
      const done = install.bytes_done ?? 0;
      const total = install.bytes_total ?? 0;
      const pct = percentOf(done, total);
      return (
        <>
          <div className="ai-progress" role="progressbar" aria-valuemin={0} aria-valuemax={100} aria-valuenow={pct}>
            <div className="ai-progress-bar" style={{ width: `${pct}%` }} />
          </div>
          <p className="ai-install-line">
            {t("ai.install.progress", { phase: t(installPhaseKey(install.phase)), done: formatBytes(done), total: formatBytes(total) })}
          </p>
          <div className="ai-actions">
            <Button primary disabled icon="download">
              {t("ai.install.buttonBusy")}
            </Button>
            <button type="button" className="button ghost" onClick={() => void runInstall(api.aiInstallCancel)}>
              {t("diagnostics.action.cancel")}
            </button>
          </div>
        </>
      );
    }
    if (bundled?.installed) {
      const what = [bundled.model_title, bundled.engine_tag, bundled.engine_variant].filter((s) => s).join(" · ");
      return (
        <p className="ai-install-line ok">
          <Icon name="check" size={14} />
          <span>{t("ai.install.installedLine", { what })}</span>
        </p>
      );
    }
    if (bundled?.available === false) {
      // Nothing could be verified, so nothing is offered: the way on is another provider.
      return <Alert>{t("ai.install.unavailable")}</Alert>;
    }
    return (
      <>
        <p className="ai-install-line">
          {t("ai.install.willDownload", { what: bundled ? formatBytes(bundled.download_bytes ?? 0) : t("ai.install.meta") })}
        </p>
        <Alert>{install?.error}</Alert>
        <div className="ai-actions">
          <Button primary icon="download" onClick={() => void runInstall(api.aiInstall)}>
            {t("ai.install.button")}
          </Button>
        </div>
      </>
    );
  };

  const testResult = () => {
    if (!result) return null;
    if (result.ok && result.result) {
      return (
        <p className="ai-test-ok" role="status">
          <Icon name="check" size={14} />
          <span>
            {t("ai.test.success", {
              secs: latencySecs(result.result.latency_ms),
              category: result.result.category,
              activity: result.result.activity ?? "",
            })}
          </span>
        </p>
      );
    }
    return <Alert>{t("ai.test.failure", { error: aiUnreachedText(t, result.reason) ?? (result.error || t("common.noResponse")) })}</Alert>;
  };

  return (
    <div className="screen ai-screen">
      <PageHeader
        title={t("diagnostics.ai.label")}
        subtitle={t("ai.screen.subtitle")}
        actions={
          <Button icon="check" disabled={testing || !ai.data || state === "off"} onClick={() => void runTest()}>
            {testing ? t("diagnostics.ai.testingStatus") : t("diagnostics.ai.testButton")}
          </Button>
        }
      />
      <Toast message={error ?? ai.error ?? configFailureText(t, configFailure) ?? pollFailureText(t, failure)} />
      {testResult()}
      <div className="ai-columns">
        <div className="ai-column">
          <Card
            title={t("diagnostics.ai.modelLabel")}
            tools={pill ? <StatusPill kind={pill.kind}>{t(pill.key)}</StatusPill> : undefined}
          >
            <div className="ai-stack">
              <SelectField<Provider>
                label={t("ai.runtimeLocationLabel")}
                value={provider}
                onChange={chooseProvider}
                options={[
                  { value: "bundled", label: t("diagnostics.ai.provider.bundledOption") },
                  { value: "external", label: t("diagnostics.ai.provider.externalOption") },
                  { value: "off", label: t("diagnostics.ai.provider.offOption") },
                ]}
              />
              {provider === "bundled" ? modelLine() : null}
              {provider === "bundled" && bundled && engine !== "path" ? (
                <SelectField
                  label={t("ai.accelerationLabel")}
                  value={engine}
                  onChange={(v) => void save({ ai: { bundled: { engine: v } } })}
                  options={accelerationChoices(bundled.hardware?.os, engine).map((c) => ({
                    value: c.value,
                    label: c.key ? t(c.key) : (c.label ?? c.value),
                  }))}
                />
              ) : null}
              {provider === "external" ? (
                <div className="ai-form">
                  <TextField
                    label={t("diagnostics.ai.baseUrlLabel")}
                    type="url"
                    mono
                    value={form.baseUrl}
                    onChange={(v) => setForm((f) => ({ ...f, baseUrl: v }))}
                    hint={t("ai.server.urlHint")}
                  />
                  <TextField
                    label={t("diagnostics.ai.modelLabel")}
                    mono
                    value={form.model}
                    onChange={(v) => setForm((f) => ({ ...f, model: v }))}
                    hint={t("ai.model.hint")}
                  />
                  <TextField
                    label={t("ai.apiKey.label")}
                    type="password"
                    value={form.apiKey}
                    placeholder={storedKey ? SECRET_MASK : undefined}
                    onChange={(v) => setForm((f) => ({ ...f, apiKey: v }))}
                    hint={
                      (storedKey ? t("ai.apiKey.savedHint") : t("ai.apiKey.optionalHint")) +
                      (keyEnv ? " " + t("ai.apiKey.hint", { keyEnv }) : "")
                    }
                  />
                  <div className="field">
                    <Checkbox
                      label={t("ai.remote.allowLabel")}
                      checked={form.allowRemote}
                      onChange={(v) => setForm((f) => ({ ...f, allowRemote: v }))}
                    />
                    <div className="hint">{t("ai.remote.hint")}</div>
                  </div>
                  <div className="ai-actions">
                    <Button primary disabled={!canSaveExternal(form, cfg)} onClick={() => void save(externalPayload(form))}>
                      {t("diagnostics.action.save")}
                    </Button>
                  </div>
                </div>
              ) : null}
              {state === "error" && ai.data?.message ? <Alert>{aiMessage(t, ai.data)}</Alert> : null}
              {saved && !error ? (
                <p className="ai-saved" role="status">
                  <Icon name="check" size={14} />
                  <span>{t("settings.saved")}</span>
                </p>
              ) : null}
            </div>
          </Card>
          {provider === "bundled" && ai.data ? (
            <Card title={t("ai.install.sectionTitle")} meta={t("ai.install.meta")}>
              <div className="ai-stack">{installBody()}</div>
            </Card>
          ) : null}
          {provider !== "off" && cfg?.ai?.ocr ? <OcrCard ocr={cfg.ai.ocr} save={save} /> : null}
        </div>
        <div className="ai-column">
          {status?.edition !== "mas" ? (
            <McpCard
              allowChanges={cfg ? cfg.mcp?.allow_changes === true : undefined}
              onChange={(v) => void save({ mcp: { allow_changes: v } })}
            />
          ) : null}
        </div>
      </div>
    </div>
  );
}
