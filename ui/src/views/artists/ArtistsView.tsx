import { Outlet, getRouteApi, useChildMatches } from "@tanstack/react-router";
import { SideNav, SideNavLink } from "../../components/SideNav";
import { View } from "../../components/widgets";
import { useTranslate } from "../../lib/i18n";
import { artistLink } from "../../routes/navigation";
import { TracksListStatus } from "../library/TracksListStatus";

const route = getRouteApi("/artists");

/** The artists section: the album artists by initial, and the compilations, beside the chosen one's albums. */
export default function ArtistsView() {
  const translate = useTranslate();
  const { artists, hasCompilations } = route.useRouteContext();
  const onChild = useChildMatches().length > 0;

  const sideNav = (
    <SideNav
      title={translate("R_7J0Z")}
      bottomContent={
        hasCompilations ? (
          <SideNavLink
            id="compilations"
            label={translate("ELUPpd")}
            linkOptions={{ to: "/artists/presets/compilations" }}
          />
        ) : undefined
      }
    >
      {artists.map((artist) => (
        <SideNavLink
          key={artist}
          id={artist}
          label={artist}
          placeholder={translate("3SBo31")}
          linkOptions={artistLink(artist)}
        />
      ))}
    </SideNav>
  );
  return <View sideNav={sideNav}>{onChild ? <Outlet /> : <TracksListStatus isLoading={false} tracks={[]} />}</View>;
}
