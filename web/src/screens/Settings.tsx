// Placeholder until the screen is built.
import { useTranslation } from "react-i18next";
import { PageHeader } from "../ui/widgets";

export type SettingsProps = { refresh: () => void; onDiagnostics: () => void; onWelcome: () => void };

// eslint-disable-next-line @typescript-eslint/no-unused-vars
export function SettingsScreen(_props: SettingsProps) {
  const { t } = useTranslation();
  return (
    <div className="screen">
      <PageHeader title={t("app.name")} />
    </div>
  );
}
