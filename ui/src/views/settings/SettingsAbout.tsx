import { getRouteApi } from "@tanstack/react-router";
import { Message } from "../../components/Message";
import { Button, ExternalLink, Flexbox, useExternalLink } from "../../components/widgets";
import { useInvalidateCallback } from "../../lib/invalidate";
import { languages } from "../../lib/languages";
import { SettingsAPI } from "../../lib/settings";
import { homepageLabel, homepageUrl, shellName } from "../../lib/site";
import { useThenRefresh } from "./actions";
import { SettingCheckbox, SettingDescription, SettingSection, SettingTitle } from "./Setting";
import styles from "./SettingsAbout.module.css";

const settingsRoute = getRouteApi("/settings");

const checkForUpdate = () => SettingsAPI.checkForUpdate();

/** The linked part of a message, opening the maker's site. */
const toSite = { 0: <ExternalLink href={homepageUrl} /> };

/** The product, its version and update check, credits, issues and internals. */
export default function SettingsAbout() {
  const { version, shellVersion, appStorageDir } = settingsRoute.useLoaderData();
  const onAutoUpdate = useInvalidateCallback(SettingsAPI.toggleAutoUpdateChecker);
  const onCheckForUpdate = useThenRefresh(checkForUpdate);
  const openStorageDir = useExternalLink(appStorageDir, "filedir");

  return (
    <>
      <SettingSection>
        <SettingTitle>
          <Message id="S1P9vL" />
        </SettingTitle>
        <SettingDescription>
          Sonavel {version} - <ExternalLink href={homepageUrl}>{homepageLabel}</ExternalLink> -{" "}
          <ExternalLink href={homepageUrl}>
            <Message id="Jikld7" />
          </ExternalLink>
        </SettingDescription>
        {/* The automatic check is not offered: the box never shows a tick. */}
        <SettingCheckbox title={<Message id="CyNRRD" />} value={false} onChange={(checked) => void onAutoUpdate(checked)} />
        <div>
          <Button onClick={() => void onCheckForUpdate()}>
            <Message id="CIhgys" />
          </Button>
        </div>
      </SettingSection>
      <SettingSection>
        <SettingTitle>
          <Message id="YqsXfH" />
        </SettingTitle>
        <SettingDescription>
          <Message id="rE0Ya-" components={toSite} />
        </SettingDescription>
        <SettingDescription>
          <Message id="Y0NiWS" />
        </SettingDescription>
        <dl className={styles.contributors}>
          {languages.map((language) => (
            <Contributors key={language.code} label={language.label} names={language.contributors} />
          ))}
        </dl>
      </SettingSection>
      <SettingSection>
        <SettingTitle>
          <Message id="00k0-L" />
        </SettingTitle>
        <SettingDescription>
          <Message id="0ryNKP" components={toSite} />
        </SettingDescription>
      </SettingSection>
      <SettingSection>
        <SettingTitle>
          <Message id="5IlGbu" />
        </SettingTitle>
        <SettingDescription>
          {shellName} {shellVersion}
        </SettingDescription>
        <Flexbox gap={4}>
          <Button onClick={() => void openStorageDir()}>
            <Message id="yWBu61" />
          </Button>
        </Flexbox>
      </SettingSection>
    </>
  );
}

function Contributors({ label, names }: { label: string; names: string[] }) {
  return (
    <>
      <dt>{label}:</dt>
      <dd>{names.join(", ")}</dd>
    </>
  );
}
