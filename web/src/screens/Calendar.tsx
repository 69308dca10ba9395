// Placeholder until the screen is built.
import { useTranslation } from "react-i18next";
import { PageHeader } from "../ui/widgets";

export type CalendarProps = { today: string; onOpenDay: (day: string) => void };

// eslint-disable-next-line @typescript-eslint/no-unused-vars
export function CalendarScreen(_props: CalendarProps) {
  const { t } = useTranslation();
  return (
    <div className="screen">
      <PageHeader title={t("app.name")} />
    </div>
  );
}
