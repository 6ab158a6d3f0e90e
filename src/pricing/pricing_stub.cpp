// placeholder until pricing lands
