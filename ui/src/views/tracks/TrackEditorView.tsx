import { useState, type ChangeEvent, type FormEvent } from "react";
import { getRouteApi, useRouter } from "@tanstack/react-router";
import { Message } from "../../components/Message";
import { Button, View } from "../../components/widgets";
import { formatDuration } from "../../lib/duration";
import { isolate } from "../../lib/i18n";
import { useInvalidate } from "../../lib/invalidate";
import { isComposing } from "../../lib/keyboard";
import { LibraryAPI } from "../../lib/library";
import type { Track } from "../../lib/types";
import { SettingCheckbox, SettingInput, SettingSection } from "../settings/Setting";
import { readList, readPosition, readYear, showList, showPosition, trackForm, type TrackForm } from "./trackForm";
import styles from "./TrackEditorView.module.css";

const route = getRouteApi("/tracks/$trackID");

type PositionField = "track_no" | "track_of" | "disk_no" | "disk_of";

// The largest values the library stores (16 and 32 bits unsigned).
const MAX_YEAR = "65535";
const MAX_POSITION = "4294967295";

/** Edits one track's data in the library; the audio file itself is never written. */
export default function TrackEditorView() {
  const { track } = route.useLoaderData();
  // Another track's editor starts from that track, never from this one's edits.
  return <TrackEditor key={track.id} track={track} />;
}

function TrackEditor({ track }: { track: Track }) {
  const router = useRouter();
  const invalidate = useInvalidate();
  // Made once from the loaded track: later reloads do not overwrite the edits.
  const [form, setForm] = useState<TrackForm>(() => trackForm(track));
  // The year field keeps what is typed: an emptied field stands for 0 without
  // showing a 0 that the next digit would be typed after.
  const [yearText, setYearText] = useState(() => String(track.year ?? 0));

  const set = <K extends keyof TrackForm>(key: K, value: TrackForm[K]) => setForm((current) => ({ ...current, [key]: value }));
  const onText = (key: "title" | "album" | "album_artist") => (event: ChangeEvent<HTMLInputElement>) =>
    set(key, event.currentTarget.value);
  const list = (key: "artists" | "genres", name: string, label: string, description: string) => (
    <SettingSection>
      <SettingInput
        label={<Message id={label} />}
        description={<Message id={description} />}
        name={name}
        dir="auto"
        value={showList(form[key])}
        onChange={(event) => set(key, readList(event.currentTarget.value))}
      />
    </SettingSection>
  );
  const onPosition = (key: PositionField) => (event: ChangeEvent<HTMLInputElement>) =>
    set(key, readPosition(event.currentTarget.value));
  const position = (key: PositionField, name: string, label: string) => (
    <SettingInput
      label={<Message id={label} />}
      type="number"
      name={name}
      min="0"
      max={MAX_POSITION}
      step="1"
      value={showPosition(form[key])}
      onChange={onPosition(key)}
    />
  );

  const save = async (event: FormEvent<HTMLFormElement>) => {
    event.preventDefault();
    // The library refuses what its fields cannot hold: say so here, before saving.
    if (!event.currentTarget.reportValidity()) return;
    const saved = await LibraryAPI.updateTrackMetadata(track.id, form);
    // A refused save has been reported: the user stays on the form, edits intact.
    if (!saved) return;
    await invalidate();
    router.history.back();
  };

  return (
    <View hasPadding layout="centered">
      <form
        className={styles.form}
        onSubmit={(event) => void save(event)}
        onKeyDown={(event) => {
          // The Enter that confirms an input-method composition submits nothing.
          if (event.key === "Enter" && isComposing(event)) event.preventDefault();
        }}
      >
        {/* Names are typed and shown in their own direction; a path reads left to right. */}
        <h2 className={styles.heading}>
          <Message id="cK2YT9" values={{ 0: isolate(track.title) }} />
        </h2>
        <SettingSection>
          <SettingInput label={<Message id="MHrjPM" />} name="title" dir="auto" value={form.title} onChange={onText("title")} />
        </SettingSection>
        <SettingSection>
          <SettingInput label={<Message id="XWgxXq" />} name="album" dir="auto" value={form.album} onChange={onText("album")} />
        </SettingSection>
        <SettingSection>
          <SettingInput
            label={<Message id="3WFf7g" />}
            name="album_artist"
            dir="auto"
            value={form.album_artist}
            onChange={onText("album_artist")}
          />
        </SettingSection>
        {list("artists", "artist", "tqePRE", "USPxPW")}
        {list("genres", "genre", "Mrdyk9", "My6ldy")}
        <SettingSection>
          <SettingInput
            label={<Message id="3PAU4M" />}
            type="number"
            name="year"
            min="0"
            max={MAX_YEAR}
            step="1"
            value={yearText}
            onChange={(event) => {
              setYearText(event.currentTarget.value);
              set("year", readYear(event.currentTarget.value));
            }}
          />
        </SettingSection>
        <SettingSection>
          <div className={styles.pair}>
            {position("track_no", "track", "iiIjPA")}
            {position("track_of", "trackOf", "F_NzHy")}
          </div>
        </SettingSection>
        <SettingSection>
          <div className={styles.pair}>
            {position("disk_no", "disk", "1WzUT7")}
            {position("disk_of", "diskOf", "F_NzHy")}
          </div>
        </SettingSection>
        <SettingSection>
          <SettingCheckbox
            title={<Message id="suK6yV" />}
            description={<Message id="MJh9cV" />}
            value={form.is_compilation}
            onChange={(checked) => set("is_compilation", checked)}
          />
        </SettingSection>
        <SettingSection>
          <SettingInput label={<Message id="lkz6PL" />} disabled value={formatDuration(track.duration)} readOnly />
        </SettingSection>
        <SettingSection>
          <SettingInput label={<Message id="I6gXOa" />} disabled dir="ltr" value={track.path} readOnly />
        </SettingSection>
        <div className={styles.buttons}>
          <Button onClick={() => router.history.back()}>
            <Message id="dEgA5A" />
          </Button>
          <Button type="submit">
            <Message id="tfDRzk" />
          </Button>
        </div>
        <hr className={styles.separator} />
        <p>
          <Message id="66lEw2" />
        </p>
      </form>
    </View>
  );
}
