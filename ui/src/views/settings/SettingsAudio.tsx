import { useState } from "react";
import { useQuery } from "@tanstack/react-query";
import { Message } from "../../components/Message";
import { useInvalidateCallback } from "../../lib/invalidate";
import { isComposing } from "../../lib/keyboard";
import { isValidPlaybackRate, player } from "../../lib/player";
import { configQuery } from "../../lib/queries";
import { SettingsAPI } from "../../lib/settings";
import { useThenRefresh } from "./actions";
import { SettingCheckbox, SettingInput, SettingSection } from "./Setting";

const setPlaybackRate = (rate: number) => player.setPlaybackRate(rate);

/** The field as a number; an empty or unfinished entry ("1.", "") is not a number. */
const parseRate = (text: string): number => (text.trim() === "" ? NaN : Number(text));

export default function SettingsAudio() {
  const { data: config } = useQuery(configQuery);
  const savePlaybackRate = useThenRefresh(setPlaybackRate);
  const onFollow = useInvalidateCallback(SettingsAPI.toggleFollowPlayingTrack);

  // While the user types, the field keeps their text: an entry on its way to
  // a valid rate ("1." of "1.25", "0" of "0.75") must not be replaced by the
  // stored value. A valid rate is applied at once; anything else is settled
  // when the field is left (rate 1, nothing stored, the field emptied).
  const [draft, setDraft] = useState<string | null>(null);
  const stored = config?.audio_playback_rate;
  const shown = draft ?? (stored === null || stored === undefined ? "" : String(stored));

  return (
    <>
      <SettingSection>
        <SettingInput
          label={<Message id="W7OEzk" />}
          description={<Message id="-Mzc3K" />}
          type="number"
          min="0.5"
          max="5"
          step="0.1"
          value={shown}
          onChange={(event) => {
            const text = event.currentTarget.value;
            setDraft(text);
            const rate = parseRate(text);
            if (isValidPlaybackRate(rate)) void savePlaybackRate(rate);
          }}
          onBlur={(event) => {
            if (draft === null) return;
            const rate = parseRate(event.currentTarget.value);
            setDraft(null);
            if (!isValidPlaybackRate(rate)) void savePlaybackRate(rate);
          }}
          onKeyDown={(event) => {
            if (event.key === "Enter" && !isComposing(event)) event.currentTarget.blur();
          }}
        />
      </SettingSection>
      <SettingSection>
        <SettingCheckbox
          title={<Message id="M-DJSc" />}
          description={<Message id="nosoZq" />}
          value={config?.audio_follow_playing_track === true}
          onChange={(checked) => void onFollow(checked)}
        />
      </SettingSection>
    </>
  );
}
