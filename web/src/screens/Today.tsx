// Placeholder until the screen is built.
import { useTranslation } from "react-i18next";
import { PageHeader } from "../ui/widgets";

export type TodayProps = { day: string; today: string; onDay: (day: string) => void; onReport: (day: string) => void };

// eslint-disable-next-line @typescript-eslint/no-unused-vars
export function TodayScreen(_props: TodayProps) {
  const { t } = useTranslation();
  return (
    <div className="screen">
      <PageHeader title={t("app.name")} />
    </div>
  );
}
