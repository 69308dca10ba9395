// Placeholder until the screen is built.
import { useTranslation } from "react-i18next";
import { PageHeader } from "../ui/widgets";

export type AIProps = { refresh: () => void };

// eslint-disable-next-line @typescript-eslint/no-unused-vars
export function AIScreen(_props: AIProps) {
  const { t } = useTranslation();
  return (
    <div className="screen">
      <PageHeader title={t("app.name")} />
    </div>
  );
}
