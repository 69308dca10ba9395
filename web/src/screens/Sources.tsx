// Placeholder until the screen is built.
import { useTranslation } from "react-i18next";
import { PageHeader } from "../ui/widgets";

export type SourcesProps = { tracking: boolean; refresh: () => void };

// eslint-disable-next-line @typescript-eslint/no-unused-vars
export function SourcesScreen(_props: SourcesProps) {
  const { t } = useTranslation();
  return (
    <div className="screen">
      <PageHeader title={t("app.name")} />
    </div>
  );
}
