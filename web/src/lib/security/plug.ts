// Puts the travel-mode banner into the vault chrome's slot (shown while the feature is on).
import { travelModeBannerLoader } from '$lib/shell/plugs';

export function plugTravelModeBanner(): void {
  travelModeBannerLoader.set(() => import('./TravelModeBanner.svelte'));
}
