menu(){choice=ask("1 2 3");switch(choice){case 1:{open();};case 2:{save();};};};
