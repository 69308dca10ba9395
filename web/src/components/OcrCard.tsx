// Reading of on-screen text: the switch, the engine, and whether that engine is there.
import { useTranslation } from "react-i18next";
import { api, type ConfigAiOcr, type PartialConfig } from "../lib/api";
import { ocrEngineName } from "../lib/ai";
import { useResource } from "../lib/useResource";
import { Alert, Card, SelectField, Switch } from "../ui/widgets";

const OCR_POLL_MS = 30_000;

type Engine = "auto" | "system" | "tesseract";

export function OcrCard({ ocr, save }: { ocr: Partial<ConfigAiOcr>; save: (partial: PartialConfig) => Promise<void> }) {
  const { t } = useTranslation();
  const enabled = ocr.enabled === true;
  const engine: string = typeof ocr.engine === "string" && ocr.engine !== "" ? ocr.engine : "auto";
  const status = useResource(api.ocr, undefined, [enabled, engine], OCR_POLL_MS);
  const st = status.data;

  let meta: string | undefined;
  if (st) {
    const n = ocrEngineName(st.engine);
    const name = n.key ? t(n.key) : (n.text ?? "");
    meta = st.available ? [name, st.detail].filter((s) => s).join(" · ") : t("ai.ocr.engineStatus.notFound", { name });
  }

  return (
    <Card title={t("ai.ocr.card.title")} meta={meta}>
      <div className="ai-stack">
        <Switch
          label={t("ai.ocr.enabledLabel")}
          hint={t("ai.ocr.enabledHint")}
          checked={enabled}
          onChange={(v) => void save({ ai: { ocr: { enabled: v } } })}
        />
        <SelectField<Engine>
          label={t("ai.ocr.engineLabel")}
          value={engine as Engine}
          onChange={(v) => void save({ ai: { ocr: { engine: v } } })}
          options={[
            { value: "auto", label: t("ai.engine.auto") },
            { value: "system", label: t("ai.ocr.engine.systemLabel") },
            { value: "tesseract", label: t("ai.ocr.engine.tesseractLabel") },
          ]}
        />
        {enabled && st && !st.available ? (
          <Alert>
            {engine === "tesseract"
              ? t("ai.ocr.tesseractMissingHint")
              : t("ai.ocr.errorHint", { detail: st.detail || t("common.noResponse") })}
          </Alert>
        ) : null}
      </div>
    </Card>
  );
}
