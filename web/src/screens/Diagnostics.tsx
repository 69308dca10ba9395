// Placeholder until the screen is built.
import { useTranslation } from "react-i18next";
import { PageHeader } from "../ui/widgets";

export type DiagnosticsProps = Record<string, never>;

// eslint-disable-next-line @typescript-eslint/no-unused-vars
export function DiagnosticsScreen(_props: DiagnosticsProps) {
  const { t } = useTranslation();
  return (
    <div className="screen">
      <PageHeader title={t("app.name")} />
    </div>
  );
}
