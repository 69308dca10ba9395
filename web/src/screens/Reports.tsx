// Placeholder until the screen is built.
import { useTranslation } from "react-i18next";
import { PageHeader } from "../ui/widgets";

export type ReportsProps = { today: string; day?: string };

// eslint-disable-next-line @typescript-eslint/no-unused-vars
export function ReportsScreen(_props: ReportsProps) {
  const { t } = useTranslation();
  return (
    <div className="screen">
      <PageHeader title={t("app.name")} />
    </div>
  );
}
