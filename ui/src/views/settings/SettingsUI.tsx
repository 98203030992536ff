import { useState } from "react";
import { useQuery } from "@tanstack/react-query";
import { Message } from "../../components/Message";
import { Button } from "../../components/widgets";
import { AppBridge } from "../../lib/app";
import { translate, useTranslate } from "../../lib/i18n";
import { useInvalidate, useInvalidateCallback } from "../../lib/invalidate";
import { english, languages } from "../../lib/languages";
import { getPlatform, invoke } from "../../lib/native";
import { logAndNotify } from "../../lib/notify";
import { configQuery } from "../../lib/queries";
import { SettingsAPI } from "../../lib/settings";
import { applyUIMainColorToUI, defaultAccentColor, themes } from "../../lib/themes";
import type { DefaultView, TrackViewDensity } from "../../lib/types";
import { useThenRefresh } from "./actions";
import { SettingCheckbox, SettingColor, SettingSection, SettingSelect, type SettingOption } from "./Setting";

const ACCENT_SAVE_DELAY = 250;
const LANGUAGE_SEPARATOR = "\u2500".repeat(10);

/** A theme's display name in the active language; names without a message are shown as they are. */
export function getTranslatedThemeName(name: string): string {
  if (name === "Light") return translate("1njn7W");
  if (name === "Dark") return translate("pvnfJD");
  return name;
}

// The accent colour is saved once per burst of changes. The pending save
// belongs to no mounted page: a colour picked just before leaving is kept.
let accentTimer: ReturnType<typeof setTimeout> | undefined;

function saveAccentColorSoon(color: string, done: () => void): void {
  if (accentTimer !== undefined) clearTimeout(accentTimer);
  accentTimer = setTimeout(() => {
    accentTimer = undefined;
    SettingsAPI.setUIMainColor(color).then(done, (error) => {
      logAndNotify(error);
      done();
    });
  }, ACCENT_SAVE_DELAY);
}

const setTheme = (value: string) => SettingsAPI.setTheme(value);
const setUIMainColor = (color: string) => SettingsAPI.setUIMainColor(color);
const setLanguage = (code: string) => SettingsAPI.setLanguage(code);
const setTracksDensity = (value: TrackViewDensity) => SettingsAPI.setTracksDensity(value);
const setDefaultView = (view: DefaultView) => AppBridge.setDefaultView(view);

export default function SettingsUI() {
  const translate = useTranslate();
  const { data: config } = useQuery(configQuery);
  const invalidate = useInvalidate();
  const onTheme = useThenRefresh(setTheme);
  const onAccentReset = useThenRefresh(setUIMainColor);
  const onLanguage = useThenRefresh(setLanguage);
  const onDensity = useThenRefresh(setTracksDensity);
  const onDefaultView = useThenRefresh(setDefaultView);
  const onNotifications = useInvalidateCallback(SettingsAPI.toggleDisplayNotifications);
  const onSleepBlocker = useInvalidateCallback(AppBridge.toggleSleepBlocker);

  // The picked colour is shown until its save has been read back.
  const [pendingColor, setPendingColor] = useState<string | null>(null);
  const accent = pendingColor ?? config?.ui_accent_color ?? defaultAccentColor;

  const themeOptions: SettingOption[] = [
    { value: "__system", label: translate("PZDTCu") },
    ...Object.values(themes).map((theme) => ({ value: theme._id, label: getTranslatedThemeName(theme.name) })),
  ];
  const languageOptions: SettingOption[] = [
    { value: english.code, label: english.label },
    { value: "", label: LANGUAGE_SEPARATOR, disabled: true },
    ...languages.map((language) => ({ value: language.code, label: `${language.label} (${language.englishLabel})` })),
  ];
  const densityOptions: SettingOption[] = [
    { value: "normal", label: translate("pC67qL") },
    { value: "compact", label: translate("9S4Fiy") },
  ];
  const viewOptions: SettingOption[] = [
    { value: "Library", label: translate("7F_VmU") },
    { value: "Artists", label: translate("R_7J0Z") },
    { value: "Playlists", label: translate("fI-mNw") },
  ];

  const toggleWayland = () => {
    // Restarting applies the switch; without a saved value there is nothing to apply.
    AppBridge.toggleWaylandCompat(config?.wayland_compat !== true)
      .then(invalidate)
      .then(() => invoke("plugin:process|restart"))
      .catch((error) => logAndNotify(error, null, true, true));
  };

  return (
    <>
      <SettingSection>
        <SettingSelect
          label={<Message id="FEr96N" />}
          description={<Message id="a8bztR" />}
          value={config?.theme ?? "__system"}
          options={themeOptions}
          onChange={(event) => void onTheme(event.currentTarget.value)}
        />
      </SettingSection>
      <SettingSection>
        <SettingColor
          label={<Message id="lBdPxu" />}
          description={
            <Button
              bSize="small"
              onClick={() => {
                void onAccentReset(defaultAccentColor);
                applyUIMainColorToUI(defaultAccentColor);
              }}
            >
              <Message id="OfhWJH" />
            </Button>
          }
          value={accent}
          onChange={(event) => {
            const color = event.currentTarget.value;
            applyUIMainColorToUI(color);
            setPendingColor(color);
            saveAccentColorSoon(color, () => {
              void invalidate().then(() => setPendingColor((current) => (current === color ? null : current)));
            });
          }}
        />
      </SettingSection>
      <SettingSection>
        <SettingSelect
          label={<Message id="vXIe7J" />}
          value={config?.language ?? english.code}
          options={languageOptions}
          onChange={(event) => void onLanguage(event.currentTarget.value)}
        />
      </SettingSection>
      <SettingSection>
        <SettingSelect
          label={<Message id="Y5Blyl" />}
          description={<Message id="77DPnm" />}
          value={config?.track_view_density ?? "normal"}
          options={densityOptions}
          onChange={(event) => void onDensity(event.currentTarget.value as TrackViewDensity)}
        />
      </SettingSection>
      <SettingSection>
        <SettingSelect
          label={<Message id="cDH7yX" />}
          description={<Message id="hxK6h_" />}
          value={config?.default_view ?? "Library"}
          options={viewOptions}
          onChange={(event) => void onDefaultView(event.currentTarget.value as DefaultView)}
        />
      </SettingSection>
      <SettingSection>
        <SettingCheckbox
          title={<Message id="H8VHkD" />}
          description={<Message id="zwirFP" />}
          value={config?.notifications === true}
          onChange={(checked) => void onNotifications(checked)}
        />
      </SettingSection>
      <SettingSection>
        <SettingCheckbox
          title={<Message id="LC4R9m" />}
          description={<Message id="rDIJu4" />}
          value={config?.sleepblocker === true}
          onChange={(checked) => void onSleepBlocker(checked)}
        />
      </SettingSection>
      {getPlatform() === "linux" && (
        <SettingSection>
          <SettingCheckbox
            title={<Message id="G6558v" />}
            description={<Message id="orsRaw" />}
            value={config?.wayland_compat === true}
            onChange={toggleWayland}
          />
        </SettingSection>
      )}
    </>
  );
}
