// Connecting AI agents through MCP: the access switch and ready-to-copy setup for each client.
import { useEffect, useState } from "react";
import { Trans, useTranslation } from "react-i18next";
import { api, copyText, errorMessage, loadFailureText } from "../lib/api";
import { claudeCodeCommand, linkCommand, mcpConfigFile, mcpSnippet, type McpClient, type McpInfo } from "../lib/ai";
import { useResource } from "../lib/useResource";
import { Icon } from "../ui/Icon";
import { Alert, Card, SegmentedControl, Switch } from "../ui/widgets";

const COPIED_MS = 2_000;

/** Preformatted text with a small copy button beside it. */
function Snippet({ text, wrap = false }: { text: string; wrap?: boolean }) {
  const { t } = useTranslation();
  const [copied, setCopied] = useState(false);
  const [failure, setFailure] = useState<string | undefined>(undefined);

  useEffect(() => {
    if (!copied) return;
    const id = setTimeout(() => setCopied(false), COPIED_MS);
    return () => clearTimeout(id);
  }, [copied]);

  const copy = async () => {
    setFailure(undefined);
    try {
      await copyText(text);
      setCopied(true);
    } catch (err) {
      setCopied(false);
      setFailure(errorMessage(err));
    }
  };

  return (
    <div className="snippet">
      <pre className={`snippet-text${wrap ? " wrap" : ""}`}>
        {/* A command line wraps between its words only (a path also breaks after each "-"
            otherwise): each word is kept whole, and one wider than the box scrolls. */}
        {wrap
          ? text.split(/( +)/).map((part, i) => (i % 2 === 0 && part !== "" ? <span key={i} className="snippet-word">{part}</span> : part))
          : text}
      </pre>
      <div className="snippet-tools">
        <button
          type="button"
          className={`button small snippet-copy${copied ? " copied" : ""}`}
          aria-label={copied ? undefined : t("mcp.snippet.copyButton")}
          title={copied ? undefined : t("mcp.snippet.copyButton")}
          onClick={() => void copy()}
        >
          <Icon name={copied ? "check" : "copy"} size={14} />
          {copied ? t("errorBoundary.copyButton.copied") : null}
        </button>
        {failure ? <span className="snippet-error">{failure}</span> : null}
      </div>
    </div>
  );
}

const code = { code: <code /> };

function Setup({ client, info }: { client: McpClient; info: McpInfo }) {
  const { t, i18n } = useTranslation();
  // Chinese and Japanese sentences follow each other without a space.
  const sep = /^(ja|zh)/.test(i18n.language) ? "" : " ";
  if (client === "claude-code") {
    return (
      <>
        <p className="mcp-text">{t("mcp.setup.claudeCode.hint")}</p>
        <Snippet text={claudeCodeCommand(info)} wrap />
      </>
    );
  }
  if (client === "other") {
    return (
      <>
        <p className="mcp-text">
          <Trans i18nKey="mcp.setup.generic" values={{ command: info.command, args: info.args.join(" ") }} components={code} />
        </p>
        <Snippet text={mcpSnippet(info)} />
      </>
    );
  }
  const file = mcpConfigFile(client, info.os);
  const name = client === "cursor" ? "Cursor" : "Claude Desktop";
  return (
    <>
      <p className="mcp-text">
        {file ? (
          <Trans i18nKey="mcp.setup.step.addTo" values={{ file }} components={code} />
        ) : (
          t("mcp.setup.step.addToUnknown")
        )}
        {sep}
        {client === "cursor" ? (
          <>
            <Trans i18nKey="mcp.setup.step.cursorProject" components={code} />
            {sep}
          </>
        ) : null}
        <Trans i18nKey="mcp.setup.step.merge" components={code} />
        {sep}
        {t("mcp.setup.step.restart", { client: name })}
      </p>
      <Snippet text={mcpSnippet(info)} />
    </>
  );
}

export function McpCard({ allowChanges, onChange }: { allowChanges: boolean | undefined; onChange: (v: boolean) => void }) {
  const { t } = useTranslation();
  const mcp = useResource<McpInfo | undefined>(api.mcp, undefined, "mcp");
  const [client, setClient] = useState<McpClient>("claude-code");
  const info = mcp.data;
  const link = info ? linkCommand(info) : undefined;

  const meta = `${allowChanges ? t("mcp.access.readWriteLabel") : t("mcp.access.readOnlyLabel")} · ${t("mcp.access.noScreenshots")}`;

  return (
    <Card title={t("mcp.card.title")} meta={meta} className="mcp-card">
      <div className="ai-stack">
        <p className="mcp-text">
          <Trans i18nKey="mcp.card.intro" components={code} />
        </p>
        {allowChanges !== undefined ? (
          <Switch label={t("mcp.allowChanges.label")} hint={t("mcp.allowChanges.hint")} checked={allowChanges} onChange={onChange} />
        ) : null}
        {mcp.error && !info ? <Alert>{loadFailureText((k, p) => String(t(k, p ?? {})), "reports.error.coreNotResponded", mcp)}</Alert> : null}
        {info ? (
          <>
            {!info.found ? <Alert>{t("mcp.cli.notFound")}</Alert> : null}
            <div className="field">
              <span className="field-label">{t("mcp.client.label")}</span>
              <SegmentedControl<McpClient>
                label={t("mcp.client.label")}
                value={client}
                onChange={setClient}
                options={[
                  { value: "claude-code", label: "Claude Code" },
                  { value: "claude-desktop", label: "Claude Desktop" },
                  { value: "cursor", label: "Cursor" },
                  { value: "other", label: t("mcp.clientOptions.otherLabel") },
                ]}
              />
            </div>
            <Setup client={client} info={info} />
            {link ? (
              <p className="mcp-text hint">
                <Trans i18nKey="mcp.cli.pathHint" values={{ link }} components={code} />
              </p>
            ) : null}
            <p className="mcp-text hint">{allowChanges ? t("mcp.examples.withChanges") : t("mcp.examples.readOnly")}</p>
          </>
        ) : null}
      </div>
    </Card>
  );
}
