import { convertFileSrc, invoke } from "./native";

/** The track's cover as an image source (data URL or asset URL), or null. */
export async function getCover(path: string): Promise<string | null> {
  const answer = await invoke<string | null>("plugin:cover|get_cover", { path });
  if (answer === null || answer === undefined) return null;
  if (answer.startsWith("data:")) return answer;
  return convertFileSrc(answer);
}
