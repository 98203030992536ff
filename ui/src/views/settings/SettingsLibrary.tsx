import { useQuery } from "@tanstack/react-query";
import { Message } from "../../components/Message";
import { Button } from "../../components/widgets";
import { translate, useTranslate } from "../../lib/i18n";
import { useInvalidate, useInvalidateCallback } from "../../lib/invalidate";
import { LibraryAPI } from "../../lib/library";
import { invoke } from "../../lib/native";
import { logAndNotify } from "../../lib/notify";
import { configQuery } from "../../lib/queries";
import { SettingsAPI } from "../../lib/settings";
import { useLibraryStore } from "../../stores/library";
import { SettingCheckbox, SettingDescription, SettingSection, SettingTitle } from "./Setting";
import styles from "./SettingsView.module.css";

/** Asks a yes/no question in a native warning dialog; true when the OK button was chosen. */
export async function confirmWarning(title: string, message: string, okLabel: string): Promise<boolean> {
  const answer = await invoke<string | null>("plugin:dialog|message", {
    title,
    message,
    kind: "warning",
    okLabel,
    cancelLabel: translate("dEgA5A"),
  });
  return answer === okLabel;
}

async function addFolders(): Promise<void> {
  const picked = await invoke<string[] | string | null>("plugin:dialog|open", { directory: true, multiple: true });
  if (picked === null || picked === undefined) return;
  await LibraryAPI.addLibraryFolders(Array.isArray(picked) ? picked : [picked]);
}

const scan = () => LibraryAPI.scan();

async function refreshAll(): Promise<void> {
  if (await confirmWarning(translate("EyteHz"), translate("6XIcLt"), translate("lCF0wC"))) await LibraryAPI.scan(true);
}

async function resetLibrary(): Promise<void> {
  if (await confirmWarning(translate("jlWQsq"), translate("vX3xcN"), translate("OfhWJH"))) await LibraryAPI.reset();
}

export default function SettingsLibrary() {
  const translate = useTranslate();
  const { data: config } = useQuery(configQuery);
  const refreshing = useLibraryStore((state) => state.refreshing);
  const invalidate = useInvalidate();
  const onAddFolders = useInvalidateCallback(addFolders);
  const onScan = useInvalidateCallback(scan);
  const onRefresh = useInvalidateCallback(refreshAll);
  const onReset = useInvalidateCallback(resetLibrary);
  const onAutorefresh = useInvalidateCallback(SettingsAPI.toggleLibraryAutorefresh);

  const folders = config?.library_folders ?? [];

  const removeFolder = (folder: string) => {
    // A failed save is reported by the write itself; a failed read changes nothing.
    LibraryAPI.removeLibraryFolder(folder).then(invalidate, (error) => logAndNotify(error, null, true, true));
  };

  return (
    <>
      <SettingSection>
        <SettingTitle>
          <Message id="sER-bs" />
        </SettingTitle>
        {folders.length === 0 ? (
          <p>
            <Message id="ZFzB_j" />
          </p>
        ) : (
          <ul className={styles.folders} aria-label={translate("sER-bs")}>
            {folders.map((folder) => (
              <li key={folder} className={styles.folder}>
                <button
                  type="button"
                  className={styles.removeFolder}
                  title={translate("t_YqKh")}
                  aria-label={`${translate("t_YqKh")} ${folder}`}
                  data-quorvel-action
                  onClick={() => removeFolder(folder)}
                >
                  ×
                </button>
                {/* A path reads left to right, folder after folder, whatever the script of its names. */}
                <span dir="ltr">{folder}</span>
              </li>
            ))}
          </ul>
        )}
        <div className={styles.buttons}>
          <Button disabled={refreshing} onClick={() => void onAddFolders()}>
            <Message id="__rVZt" />
          </Button>
          <Button disabled={refreshing || folders.length === 0} onClick={() => void onScan()}>
            <Message id="I-FvbD" />
          </Button>
          <Button disabled={refreshing || folders.length === 0} title={translate("O6OxYY")} onClick={() => void onRefresh()}>
            <Message id="lCF0wC" />
          </Button>
        </div>
        <SettingDescription>
          <Message id="aw-HgS" components={{ 0: <code /> }} />
        </SettingDescription>
      </SettingSection>
      <SettingSection>
        <SettingCheckbox
          title={<Message id="CUtA0M" />}
          value={config?.library_autorefresh === true}
          onChange={(checked) => void onAutorefresh(checked)}
        />
      </SettingSection>
      <SettingSection>
        <SettingTitle>
          <Message id="Zz6Cxn" />
        </SettingTitle>
        <SettingDescription>
          <Message id="uKG3XI" />
        </SettingDescription>
        <div>
          <Button relevancy="danger" title={translate("5XS68C")} disabled={refreshing} onClick={() => void onReset()}>
            <Message id="6fQRLZ" />
          </Button>
        </div>
      </SettingSection>
    </>
  );
}
