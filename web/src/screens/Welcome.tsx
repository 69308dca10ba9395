// Placeholder until the screen is built.
import { useTranslation } from "react-i18next";
import { PageHeader } from "../ui/widgets";

export type WelcomeProps = { onDone: () => void };

// eslint-disable-next-line @typescript-eslint/no-unused-vars
export function WelcomeScreen(_props: WelcomeProps) {
  const { t } = useTranslation();
  return (
    <div className="screen">
      <PageHeader title={t("app.name")} />
    </div>
  );
}
