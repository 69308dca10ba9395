// Catches a screen that fails while rendering; the sidebar stays usable.
import { Component, type ErrorInfo, type ReactNode } from "react";
import { useTranslation } from "react-i18next";
import { useState } from "react";
import { copyText } from "../lib/api";
import { Button, PageHeader } from "../ui/widgets";

interface State {
  error?: Error;
  componentStack?: string;
}

export function errorReport(error: Error, componentStack?: string): string {
  return [`${error.name}: ${error.message}`, error.stack ?? "", componentStack ?? ""].join("\n\n");
}

function Fallback({ error, componentStack, onRetry }: { error: Error; componentStack?: string; onRetry: () => void }) {
  const { t } = useTranslation();
  const [copied, setCopied] = useState(false);
  const report = errorReport(error, componentStack);
  return (
    <div className="screen">
      <PageHeader title={t("errorBoundary.screenTitle")} />
      <p>{t("errorBoundary.message", { error: error.message })}</p>
      <p className="muted">{t("errorBoundary.hint")}</p>
      <div style={{ display: "flex", gap: 8 }}>
        <Button icon="copy" onClick={() => copyText(report).then(() => setCopied(true), () => undefined)}>
          {copied ? t("errorBoundary.copyButton.copied") : t("errorBoundary.copyButton.label")}
        </Button>
        <Button primary onClick={onRetry}>
          {t("errorBoundary.retryButton")}
        </Button>
      </div>
      <pre className="report">{report}</pre>
    </div>
  );
}

export class ErrorBoundary extends Component<{ children: ReactNode }, State> {
  state: State = {};
  static getDerivedStateFromError(error: Error): State {
    return { error };
  }
  componentDidCatch(error: Error, info: ErrorInfo) {
    console.error(error, info.componentStack);
    this.setState({ componentStack: info.componentStack ?? undefined });
  }
  render() {
    if (this.state.error)
      return <Fallback error={this.state.error} componentStack={this.state.componentStack} onRetry={() => this.setState({ error: undefined, componentStack: undefined })} />;
    return this.props.children;
  }
}
